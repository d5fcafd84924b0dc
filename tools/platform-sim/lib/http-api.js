// The device API: registration and authentication.
// Secrets and tokens go only into the answers, never into the log.

// accessAddr: () => "host:port" of the broker, read at each authentication
// because the broker's port is known only once it listens.
export function deviceApiRoutes ({ registry, accessAddr, log }) {
  return {
    'POST /v1/devices/registration': async ({ body }) => {
      const data = registry.register(body)
      log(`registered device code ${JSON.stringify(body.device_code)} ` +
        `as device id ${data.device_id}`)
      return data
    },
    'POST /v1/devices/authentication': async ({ body }) => {
      const { device, token } = registry.authenticate(body)
      log(`authenticated device id ${device.device_id}`)
      return { access_token: token, access_addr: accessAddr() }
    }
  }
}
