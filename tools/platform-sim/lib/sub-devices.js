// Sub-devices announced by the gateways: devLogin adds one, devLogout removes
// it, devSend refreshes it (a devSend for an unknown one adds it, so that a
// restarted simulator learns the units of a gateway that stayed up).
// Sub-device identifiers are only unique per gateway, hence the gateway's
// client id in the key.
const keyOf = (clientId, subDeviceId) => JSON.stringify([clientId, subDeviceId])

export class SubDevices {
  constructor () {
    this.devices = new Map()
  }

  // message: a parsed uplink message from the gateway with this client id.
  apply (clientId, message, now = new Date()) {
    if (message === null || typeof message !== 'object') return
    const { action, subDeviceId } = message
    if (typeof subDeviceId !== 'string') return
    const key = keyOf(clientId, subDeviceId)
    if (action === 'devLogout') {
      this.devices.delete(key)
      return
    }
    if (action !== 'devLogin' && action !== 'devSend') return
    const device = this.devices.get(key) ?? {
      subDeviceId,
      gatewayClientId: clientId,
      deviceCode: message.deviceCode ?? null,
      loginTime: null,
      lastSeen: null,
      status: null,
      statusTime: null
    }
    device.lastSeen = now.toISOString()
    if (action === 'devLogin') {
      device.loginTime = device.lastSeen
      if (typeof message.deviceCode === 'string') device.deviceCode = message.deviceCode
    }
    const data = message.data
    if (action === 'devSend' && data && data.cmd === 'status') {
      device.status = data.params ?? null
      device.statusTime = now.toISOString()
    }
    this.devices.set(key, device)
  }

  list () {
    return [...this.devices.values()]
  }

  // The gateway (client id) that most recently spoke for this sub-device.
  gatewayOf (subDeviceId) {
    let best = null
    for (const device of this.devices.values()) {
      if (device.subDeviceId === subDeviceId && (!best || device.lastSeen > best.lastSeen)) {
        best = device
      }
    }
    return best ? best.gatewayClientId : null
  }
}
