import assert from 'node:assert/strict'
import { test } from 'node:test'
import {
  authenticate, connectGateway, connectMqtt, get, nextMessage, nowSeconds, post, register, waitFor,
  withPlatform
} from './helpers.js'

async function identity (platform) {
  const registered = await register(platform)
  const auth = await authenticate(platform, registered)
  return { registered, clientId: registered.device_id.toString(16), token: auth.access_token }
}

test('the broker accepts only the latest token, under the hexadecimal device id', async (t) => {
  const platform = await withPlatform(t)
  const { registered, clientId, token: oldToken } = await identity(platform)
  const { access_token: latest } = await authenticate(platform, registered)
  // A refused authentication issues nothing and retires nothing.
  await post(platform, '/v1/devices/authentication',
    { device_id: registered.device_id, device_secret: 'wrong', protocol: 'mqtt' })

  const refused = [
    ['superseded token', { clientId, password: oldToken }, 4],
    ['wrong password', { clientId, password: '00'.repeat(16) }, 4],
    ['no password', { clientId }, 4],
    ['upper-case client id', { clientId: clientId.toUpperCase(), password: latest }, 4],
    ['user name differs from client id', { clientId, username: 'ff', password: latest }, 5],
    ['unknown device', { clientId: 'ffff', password: latest }, 4]
  ]
  for (const [name, options, code] of refused) {
    await assert.rejects(connectMqtt(t, platform, options), (err) => err.code === code, name)
  }
  for (const protocolVersion of [4, 3]) {
    const client = await connectMqtt(t, platform, { clientId, password: latest, protocolVersion })
    assert.equal(client.connected, true, `protocol level ${protocolVersion}`)
    await client.endAsync()
  }
})

test('a session that never subscribes receives commands on "c" with QoS 1', async (t) => {
  const platform = await withPlatform(t)
  const { client, registered } = await connectGateway(t, platform, 'gw-cmd')
  const arrived = nextMessage(client)
  const { body } = await post(platform, '/sim/command',
    { subDeviceId: 'unit-7', cmd: 'setTemp', params: { temp: 24 } })
  assert.equal(body.code, 0)
  const { topic, payload, packet } = await arrived
  assert.equal(topic, 'c')
  assert.equal(packet.qos, 1)
  const envelope = JSON.parse(payload.toString())
  assert.deepEqual(Object.keys(envelope),
    ['action', 'deviceCode', 'subDeviceId', 'msgId', 'timestamp', 'data'])
  assert.equal(envelope.action, 'cloudSend')
  assert.equal(envelope.deviceCode, 'gw-cmd')
  assert.equal(envelope.subDeviceId, 'unit-7')
  assert.deepEqual(envelope.data, { cmd: 'setTemp', params: { temp: 24 } })
  assert.ok(Math.abs(envelope.timestamp - Date.now() / 1000) < 5)
  assert.deepEqual(body.data.envelope, envelope)
  assert.equal(body.data.clientId, registered.device_id.toString(16))

  const second = nextMessage(client)
  await post(platform, '/sim/command', { subDeviceId: 'unit-7', cmd: 'setPower' })
  const next = JSON.parse((await second).payload.toString())
  assert.ok(next.msgId > envelope.msgId)
  assert.deepEqual(next.data, { cmd: 'setPower' })
})

test('commands reach only the addressed gateway', async (t) => {
  const platform = await withPlatform(t)
  const a = await connectGateway(t, platform, 'gw-a')
  const b = await connectGateway(t, platform, 'gw-b')
  const seenByA = []
  a.client.on('message', (topic, payload) => seenByA.push(payload.toString()))

  const ambiguous = await post(platform, '/sim/command', { subDeviceId: 'u', cmd: 'setMode' })
  assert.equal(ambiguous.body.code, 409)
  assert.match(ambiguous.body.message, /deviceCode/)

  const arrived = nextMessage(b.client)
  const sent = await post(platform, '/sim/command',
    { subDeviceId: 'u', cmd: 'setMode', params: { mode: 1 }, deviceCode: 'gw-b' })
  assert.equal(sent.body.code, 0)
  assert.equal(JSON.parse((await arrived).payload.toString()).deviceCode, 'gw-b')

  // A sub-device announced by gateway a is routed to a without a device code.
  a.client.publish('s', JSON.stringify({
    action: 'devLogin', msgId: 1, deviceCode: 'gw-a', subDeviceId: 'unit-a', timestamp: nowSeconds()
  }), { qos: 1 })
  await waitFor(async () => (await get(platform, '/sim/devices')).body.data.length === 1)
  const toA = nextMessage(a.client)
  assert.equal((await post(platform, '/sim/command',
    { subDeviceId: 'unit-a', cmd: 'setNewFan' })).body.code, 0)
  assert.equal(JSON.parse((await toA).payload.toString()).subDeviceId, 'unit-a')
  assert.equal(seenByA.length, 1)
})

test('raw publications and forced disconnects for trying the gateway', async (t) => {
  const platform = await withPlatform(t)
  const { client } = await connectGateway(t, platform)
  for (const [topic, payload] of [['c', 'not json'], ['c/x', '{}']]) {
    const arrived = nextMessage(client)
    assert.equal((await post(platform, '/sim/publish', { topic, payload })).body.code, 0)
    const message = await arrived
    assert.equal(message.topic, topic)
    assert.equal(message.payload.toString(), payload)
  }
  const closed = new Promise((resolve) => client.once('close', resolve))
  assert.equal((await post(platform, '/sim/disconnect', {})).body.code, 0)
  await closed
  await waitFor(async () => (await get(platform, '/sim/gateways')).body.data.length === 0)
  assert.equal((await post(platform, '/sim/command',
    { subDeviceId: 'u', cmd: 'setMode' })).body.code, 409)
})

test('a device may not publish commands on "c"', async (t) => {
  const platform = await withPlatform(t)
  const { client } = await connectGateway(t, platform)
  const closed = new Promise((resolve) => client.once('close', resolve))
  client.publish('c', '{"data":{"cmd":"setPower"}}', { qos: 1 })
  await closed
  assert.equal((await get(platform, '/sim/uplink')).body.data.messages.length, 0)
})
