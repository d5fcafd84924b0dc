// The operator's side of the platform: what the gateways reported, and
// commands for their sub-devices.
import { ApiError, BAD_REQUEST, CONFLICT, NOT_FOUND } from './api-error.js'
import { COMMAND_TOPIC } from './broker.js'

function requireObject (body) {
  if (body === null || typeof body !== 'object' || Array.isArray(body)) {
    throw new ApiError(BAD_REQUEST, 'request body must be a JSON object')
  }
}

function optionalString (body, key) {
  if (body[key] !== undefined && typeof body[key] !== 'string') {
    throw new ApiError(BAD_REQUEST, `"${key}" must be a string`)
  }
  return body[key]
}

function requireString (body, key) {
  if (typeof body[key] !== 'string') throw new ApiError(BAD_REQUEST, `"${key}" must be a string`)
  return body[key]
}

function gatewayView ({ deviceId, deviceCode, connectedAt }, clientId, online) {
  const subDevicesOnline = online.get(clientId) ?? 0
  return { clientId, deviceId, deviceCode, connectedAt, subDevicesOnline }
}

function sinceQuery (query) {
  const since = Number(query.get('since') ?? 0)
  if (!Number.isInteger(since) || since < 0) {
    throw new ApiError(BAD_REQUEST, '"since" must be a whole number')
  }
  return since
}

export function operatorRoutes ({ broker, subDevices, uplinkLog, log }) {
  let msgId = 0

  // The gateway to address: the one with the given device code, else the
  // one that announced the sub-device, else the only one connected.
  function pickGateway (deviceCode, subDeviceId) {
    if (broker.outside) {
      throw new ApiError(CONFLICT,
        `the gateways' broker ${broker.outside} is outside this platform: it cannot reach them`)
    }
    const sessions = [...broker.sessions.entries()]
    if (deviceCode !== undefined) {
      const found = sessions.find(([, s]) => s.deviceCode === deviceCode)
      if (!found) {
        throw new ApiError(NOT_FOUND,
          `no gateway with device code ${JSON.stringify(deviceCode)} is connected`)
      }
      return found
    }
    const announcer = subDeviceId === undefined ? null : subDevices.gatewayOf(subDeviceId)
    if (announcer && broker.sessions.has(announcer)) {
      return [announcer, broker.sessions.get(announcer)]
    }
    if (sessions.length === 0) throw new ApiError(CONFLICT, 'no gateway is connected')
    if (sessions.length > 1) {
      throw new ApiError(CONFLICT, 'several gateways are connected: give "deviceCode"')
    }
    return sessions[0]
  }

  async function deliver (clientId, topic, payload) {
    try {
      await broker.deliver(clientId, topic, payload)
    } catch (err) {
      throw new ApiError(CONFLICT, err.message)
    }
  }

  return {
    'GET /sim/gateways': async () => {
      const online = subDevices.onlineCounts()
      return [...broker.sessions.entries()].map(([clientId, s]) => gatewayView(s, clientId, online))
    },

    'GET /sim/devices': async () => subDevices.list(),

    // The fleet in figures, cheap enough to ask often: sub-devices online, offline and
    // online under more than one gateway, units online under each connected gateway, and
    // how many anomalies there were (GET /sim/anomalies lists them).
    'GET /sim/fleet': async () => {
      const devices = subDevices.list()
      const online = subDevices.onlineCounts()
      return {
        subDevices: devices.length,
        online: devices.filter((d) => d.online).length,
        offline: devices.filter((d) => !d.online).length,
        underTwoGateways: devices.filter((d) => d.onlineUnder.length > 1).length,
        anomalies: subDevices.anomalyCount,
        gateways: [...broker.sessions.entries()].map(([clientId, s]) =>
          gatewayView(s, clientId, online))
      }
    },

    'GET /sim/anomalies': async ({ query }) => subDevices.anomaliesSince(sinceQuery(query)),

    'GET /sim/uplink': async ({ query }) => {
      return { last: uplinkLog.seq, messages: uplinkLog.since(sinceQuery(query)) }
    },

    // {"subDeviceId","cmd","params"?,"deviceCode"?}: a command envelope on "c".
    // Without "params" the envelope carries none, so that case can be tried.
    'POST /sim/command': async ({ body }) => {
      requireObject(body)
      const subDeviceId = requireString(body, 'subDeviceId')
      const cmd = requireString(body, 'cmd')
      const [clientId, session] = pickGateway(optionalString(body, 'deviceCode'), subDeviceId)
      const data = 'params' in body ? { cmd, params: body.params } : { cmd }
      const envelope = {
        action: 'cloudSend',
        deviceCode: session.deviceCode,
        subDeviceId,
        msgId: ++msgId,
        timestamp: Math.floor(Date.now() / 1000),
        data
      }
      await deliver(clientId, COMMAND_TOPIC, Buffer.from(JSON.stringify(envelope)))
      log(`sent ${JSON.stringify(cmd)} for sub-device ${JSON.stringify(subDeviceId)} ` +
        `to gateway ${clientId}`)
      return { clientId, envelope }
    },

    // {"payload", "topic"?, "deviceCode"?}: any text on any topic (default
    // "c"), for trying malformed envelopes and foreign topics.
    'POST /sim/publish': async ({ body }) => {
      requireObject(body)
      const payload = requireString(body, 'payload')
      const topic = optionalString(body, 'topic') ?? COMMAND_TOPIC
      if (topic === '') throw new ApiError(BAD_REQUEST, '"topic" must not be empty')
      const [clientId] = pickGateway(optionalString(body, 'deviceCode'))
      await deliver(clientId, topic, Buffer.from(payload))
      return { clientId, topic }
    },

    // {"deviceCode"?}: closes the gateway's connection, to try reconnection.
    'POST /sim/disconnect': async ({ body }) => {
      requireObject(body)
      const [clientId] = pickGateway(optionalString(body, 'deviceCode'))
      await broker.disconnect(clientId)
      return { clientId }
    }
  }
}
