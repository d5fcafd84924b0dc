// Sub-devices as the gateways announce them, for one gateway or a fleet of them.
//
// A sub-device is a unit, known by its identifier across every gateway: a terminal that
// reconnects through a balancer may land on another gateway, which then announces the
// same identifier under its own device code. Each gateway's word on a unit is a claim:
// devLogin makes one, devLogout ends it, a devSend refreshes it (and makes one, so that a
// restarted simulator learns the units of a gateway that stayed up). A claim counts while
// the MQTT session that made it lasts: a gateway that went away without devLogout (killed,
// or at its shutdown) leaves its claims stale, and its units offline under it, also once
// it is back with a new session.
//
// A message whose timestamp is older than the session it came in is history that the
// gateway's store kept through an outage or a restart: it ends a claim (devLogout) and
// may bring an older status, but makes no claim, since the unit may have moved on since.
//
// A unit is online under the gateways whose claims are live. What a fleet must never
// show is recorded as an anomaly:
// - "twoGateways": a claim becomes live while another gateway's is live;
// - "lateLogout": a devLogout from the gateway the unit left arrives after a newer live
//   claim of another gateway. A platform that keeps one state per sub-device would take
//   the unit offline there although it is online under the other gateway; here only the
//   sender's claim ends.
export const DEFAULT_KEEP_ANOMALIES = 10000
// Timestamps are whole seconds of the gateway's clock: this much before the session began,
// a message was made before it.
export const REPLAY_MARGIN_MS = 2000

export class SubDevices {
  // liveSession(clientId): the current MQTT session of that gateway (any value that
  // compares equal only for the same session), or null while it is not connected.
  constructor ({ liveSession = () => null, keepAnomalies = DEFAULT_KEEP_ANOMALIES,
    onAnomaly = () => {} } = {}) {
    this.liveSession = liveSession
    this.keepAnomalies = keepAnomalies
    this.onAnomaly = onAnomaly
    this.devices = new Map() // sub-device id -> { subDeviceId, claims: Map(clientId -> claim) }
    this.anomalies = []
    this.anomalyCount = 0
  }

  // message: a parsed uplink message from the gateway with this client id, published in
  // its MQTT session `session`, which began at `sessionStart` (milliseconds; null: unknown).
  apply (clientId, message, {
    session = this.liveSession(clientId), sessionStart = null, now = new Date()
  } = {}) {
    if (message === null || typeof message !== 'object') return
    const { action, subDeviceId } = message
    if (typeof subDeviceId !== 'string') return
    if (action === 'devLogout') {
      this.logout(clientId, message, now)
      return
    }
    if (action !== 'devLogin' && action !== 'devSend') return
    const time = now.toISOString()
    const stamp = typeof message.timestamp === 'number' ? message.timestamp : null
    let device = this.devices.get(subDeviceId)
    const replayed = stamp !== null && sessionStart !== null &&
      stamp * 1000 < sessionStart - REPLAY_MARGIN_MS
    if (replayed) {
      if (device) this.takeStatus(device, message, stamp, time)
      return
    }
    if (!device) {
      device = {
        subDeviceId,
        claims: new Map(),
        lastSeen: null,
        status: null,
        statusTime: null,
        statusStamp: null
      }
      this.devices.set(subDeviceId, device)
    }
    let claim = device.claims.get(clientId)
    const wasLive = claim !== undefined && this.isLive(claim)
    if (!wasLive) {
      // A claim of an earlier session ended with it: this one begins anew.
      claim = { clientId, deviceCode: null, session, loginTime: null, since: time, lastSeen: null }
      device.claims.delete(clientId) // re-inserted last: claims stay in the order they began
      device.claims.set(clientId, claim)
    }
    claim.lastSeen = time
    if (typeof message.deviceCode === 'string') claim.deviceCode = message.deviceCode
    if (action === 'devLogin') claim.loginTime = time
    device.lastSeen = time
    this.takeStatus(device, message, stamp, time)
    if (!wasLive && this.isLive(claim)) {
      const others = this.liveClaims(device).filter((c) => c !== claim)
      if (others.length > 0) {
        this.record({
          kind: 'twoGateways',
          subDeviceId,
          gateways: [...others, claim].map(gatewayOf),
          message: action
        }, time)
      }
    }
  }

  // Ends the sender's claim. A devLogout that comes after another gateway's claim began
  // (or from a gateway that holds none, as a message delivered twice) is a late one.
  logout (clientId, { subDeviceId, deviceCode }, now) {
    const device = this.devices.get(subDeviceId)
    if (!device) return
    const claim = device.claims.get(clientId)
    device.claims.delete(clientId)
    const newer = this.liveClaims(device)
      .filter((other) => claim === undefined || other.since >= claim.since)
    if (newer.length > 0) {
      this.record({
        kind: 'lateLogout',
        subDeviceId,
        from: claim ? gatewayOf(claim) : { clientId, deviceCode: deviceCode ?? null },
        onlineUnder: newer.map(gatewayOf)
      }, now.toISOString())
    }
    if (device.claims.size === 0) this.devices.delete(subDeviceId)
  }

  // The params of a status report, unless a report made later is already in.
  takeStatus (device, message, stamp, time) {
    const data = message.data
    if (message.action !== 'devSend' || !data || data.cmd !== 'status') return
    if (stamp !== null && device.statusStamp !== null && stamp < device.statusStamp) return
    device.status = data.params ?? null
    device.statusTime = time
    device.statusStamp = stamp
  }

  record (anomaly, time) {
    const entry = { seq: ++this.anomalyCount, time, ...anomaly }
    this.anomalies.push(entry)
    if (this.anomalies.length > this.keepAnomalies) this.anomalies.shift()
    this.onAnomaly(entry)
  }

  isLive (claim) {
    const current = this.liveSession(claim.clientId)
    return current !== null && current !== undefined && current === claim.session
  }

  liveClaims (device) {
    return [...device.claims.values()].filter((claim) => this.isLive(claim))
  }

  // One entry per sub-device that some gateway claims or claimed without logging out:
  // online (a live claim), the gateway it is online under (the newest live claim, else the
  // newest claim), and every gateway it is online under.
  list () {
    return [...this.devices.values()].map((device) => this.view(device))
  }

  view (device) {
    const claims = [...device.claims.values()]
    const live = claims.filter((claim) => this.isLive(claim))
    const main = live.at(-1) ?? claims.at(-1)
    return {
      subDeviceId: device.subDeviceId,
      online: live.length > 0,
      gatewayClientId: main.clientId,
      deviceCode: main.deviceCode,
      gatewayOnline: this.liveSession(main.clientId) !== null,
      onlineUnder: live.map((claim) => ({ ...gatewayOf(claim), since: claim.since })),
      loginTime: main.loginTime,
      lastSeen: device.lastSeen,
      status: device.status,
      statusTime: device.statusTime
    }
  }

  // The gateway (client id) to send a command for this sub-device to: the one it is
  // online under, else the one that claimed it last.
  gatewayOf (subDeviceId) {
    const device = this.devices.get(subDeviceId)
    if (!device) return null
    const claims = [...device.claims.values()]
    return (claims.filter((claim) => this.isLive(claim)).at(-1) ?? claims.at(-1)).clientId
  }

  // Units online under each gateway: Map(clientId -> count).
  onlineCounts () {
    const counts = new Map()
    for (const device of this.devices.values()) {
      for (const claim of this.liveClaims(device)) {
        counts.set(claim.clientId, (counts.get(claim.clientId) ?? 0) + 1)
      }
    }
    return counts
  }

  // Anomalies with a sequence number above `since`, oldest first (the newest
  // keepAnomalies are kept), and how many there were in all.
  anomaliesSince (since = 0) {
    return { count: this.anomalyCount, anomalies: this.anomalies.filter((a) => a.seq > since) }
  }
}

const gatewayOf = (claim) => ({ clientId: claim.clientId, deviceCode: claim.deviceCode })
