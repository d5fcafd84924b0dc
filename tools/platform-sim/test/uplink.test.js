import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { test } from 'node:test'
import { connectGateway, get, nowSeconds, tempDir, waitFor, withPlatform } from './helpers.js'

const login = (action, sub) =>
  ({ action, msgId: 1, deviceCode: 'gw-1', subDeviceId: sub, timestamp: nowSeconds() })
const devSend = (sub, cmd, params) => ({
  action: 'devSend',
  msgId: 1,
  subDeviceId: sub,
  deviceCode: 'gw-1',
  timestamp: nowSeconds(),
  data: { cmd, params }
})

const lastSeq = async (platform) => (await get(platform, '/sim/uplink')).body.data.last

// The broker acknowledges before it hands a message on, so the PUBACK alone
// does not say that the message has been logged.
async function publishAll (platform, client, messages) {
  const before = await lastSeq(platform)
  for (const message of messages) {
    await client.publishAsync('s',
      typeof message === 'string' ? message : JSON.stringify(message), { qos: 1 })
  }
  await waitFor(async () => (await lastSeq(platform)) === before + messages.length)
}

const devices = async (platform) => (await get(platform, '/sim/devices')).body.data

test('uplink messages are logged as JSON lines and served since a sequence number', async (t) => {
  const logFile = path.join(tempDir(t), 'nested', 'up.jsonl')
  const platform = await withPlatform(t, { logFile })
  const { client, clientId } = await connectGateway(t, platform)
  const sent = [login('devLogin', 'u1'), 'plain text', devSend('u1', 'status', { temp: 21 })]
  await publishAll(platform, client, sent)

  const lines = fs.readFileSync(logFile, 'utf8').trimEnd().split('\n')
    .map((line) => JSON.parse(line))
  assert.deepEqual(lines.map((entry) => entry.message), sent)
  for (const entry of lines) {
    assert.equal(entry.topic, 's')
    assert.equal(entry.clientId, clientId)
    assert.ok(!Number.isNaN(Date.parse(entry.time)))
  }

  const all = (await get(platform, '/sim/uplink')).body.data
  assert.deepEqual(all.messages, lines)
  assert.equal(all.last, lines.at(-1).seq)
  const later = (await get(platform, `/sim/uplink?since=${lines[0].seq}`)).body.data.messages
  assert.deepEqual(later, lines.slice(1))
  assert.equal((await get(platform, '/sim/uplink?since=-1')).body.code, 400)
})

test('sub-devices are tracked from devLogin, devSend and devLogout', async (t) => {
  const platform = await withPlatform(t)
  const { client, clientId } = await connectGateway(t, platform)
  await publishAll(platform, client, [
    login('devLogin', 'u1'),
    login('devLogin', 'u2'),
    devSend('u1', 'status', { temp: 21 }),
    devSend('u1', 'status', { temp: 23 }),
    devSend('u1', 'other', { temp: 99 }),
    login('devLogout', 'u2'),
    { action: 'devLogin', subDeviceId: 7 }, // no usable identifier: ignored
    devSend('u3', 'status', { temp: 18 }) // reported without a login: tracked
  ])
  const list = await devices(platform)
  assert.deepEqual(list.map((d) => d.subDeviceId).sort(), ['u1', 'u3'])
  const u1 = list.find((d) => d.subDeviceId === 'u1')
  assert.deepEqual(u1.status, { temp: 23 })
  assert.equal(u1.gatewayClientId, clientId)
  assert.equal(u1.deviceCode, 'gw-1')
  assert.equal(u1.gatewayOnline, true)
  assert.ok(u1.lastSeen >= u1.statusTime && u1.statusTime >= u1.loginTime)
  assert.equal(list.find((d) => d.subDeviceId === 'u3').loginTime, null)

  // A gateway that goes away (without devLogout, as at its shutdown) leaves
  // its sub-devices listed but marked offline.
  await client.endAsync()
  await waitFor(async () => (await devices(platform)).every((d) => d.gatewayOnline === false))
})
