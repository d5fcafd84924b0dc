// A platform that hands out a broker outside it (startPlatform's `broker`, serve --broker):
// the device API as usual, no MQTT listener, and an operator side that cannot send.
import assert from 'node:assert/strict'
import net from 'node:net'
import { test } from 'node:test'
import { authenticate, get, post, register, withPlatform } from './helpers.js'

const OUTSIDE = '127.0.0.1:18830'

async function freePort () {
  const server = net.createServer()
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  const { port } = server.address()
  await new Promise((resolve) => server.close(resolve))
  return port
}

function refused (port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1')
    socket.once('connect', () => { socket.destroy(); resolve(false) })
    socket.once('error', (err) => resolve(err.code === 'ECONNREFUSED'))
  })
}

test('authentication hands out the outside broker, and nothing listens for MQTT', async (t) => {
  const mqttPort = await freePort()
  const platform = await withPlatform(t, { broker: OUTSIDE, mqttPort })
  assert.equal(platform.mqttPort, null)
  assert.ok(await refused(mqttPort), 'the MQTT port given is not listened on')

  // Identities per device code as with a broker of its own: several gateways, each its own.
  const first = await register(platform, 'gw-1')
  const second = await register(platform, 'gw-2')
  assert.deepEqual([first.device_id, second.device_id], [500, 501])
  const tokens = new Set()
  for (const registered of [first, second, first]) {
    const auth = await authenticate(platform, registered)
    assert.equal(auth.access_addr, OUTSIDE)
    assert.match(auth.access_token, /^[0-9a-f]{32}$/)
    tokens.add(auth.access_token)
  }
  assert.equal(tokens.size, 3)
  // The secret is still checked.
  const wrong = await post(platform, '/v1/devices/authentication',
    { device_id: first.device_id, device_secret: 'not-it', protocol: 'mqtt' })
  assert.equal(wrong.status, 401)
})

test('the operator side cannot reach the gateways of an outside broker', async (t) => {
  const platform = await withPlatform(t, { broker: OUTSIDE })
  const cases = [
    ['/sim/command', { subDeviceId: 'unit-1', cmd: 'setTemp' }],
    ['/sim/command', { subDeviceId: 'unit-1', cmd: 'setTemp', deviceCode: 'gw-1' }],
    ['/sim/publish', { payload: '{}' }],
    ['/sim/disconnect', {}]
  ]
  for (const [path, body] of cases) {
    const { status, body: answer } = await post(platform, path, body)
    assert.equal(status, 409, path)
    assert.equal(answer.message,
      `the gateways' broker ${OUTSIDE} is outside this platform: it cannot reach them`, path)
  }
  assert.deepEqual((await get(platform, '/sim/gateways')).body.data, [])
  assert.equal((await get(platform, '/sim/fleet')).body.data.subDevices, 0)
})

test('only host:port with a port from 1 to 65535 is a broker address', async (t) => {
  for (const broker of ['127.0.0.1:1883', 'localhost:65535', '[::1]:1', 'broker.example:8883']) {
    const platform = await withPlatform(t, { broker })
    assert.equal((await authenticate(platform, await register(platform))).access_addr, broker)
  }
  for (const broker of ['', '127.0.0.1', '127.0.0.1:0', '127.0.0.1:65536', ':1883', 'a b:1',
    '[::1', '::1:1883', '127.0.0.1:18 83', '127.0.0.1:1883x', 1883]) {
    await assert.rejects(withPlatform(t, { broker }), /not a broker address/, String(broker))
  }
})
