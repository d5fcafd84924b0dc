import assert from 'node:assert/strict'
import { test } from 'node:test'
import { SubDevices } from '../lib/sub-devices.js'
import {
  connectGateway, get, nextMessage, nowSeconds, post, waitFor, withPlatform
} from './helpers.js'

// A fleet of gateways A, B, C as the broker sees them: each connection a new session, a
// second apart. "send" publishes a message made now, "replay" one that the gateway's store
// kept from before its session (made 10 s before it began).
class Fleet {
  constructor () {
    this.sessions = new Map() // gateway -> { serial, start }
    this.serial = 0
    this.clock = Date.parse('2026-01-01T00:00:00Z')
    this.subDevices = new SubDevices({ liveSession: (id) => this.sessions.get(id)?.serial ?? null })
  }

  run (step) {
    const [what, gateway, action, subDeviceId] = step.split(' ')
    this.clock += 1000
    if (what === 'connect') this.sessions.set(gateway, { serial: ++this.serial, start: this.clock })
    if (what === 'drop') this.sessions.delete(gateway)
    if (what === 'send' || what === 'replay') {
      const { serial, start } = this.sessions.get(gateway)
      const made = what === 'send' ? this.clock : start - 10000
      const timestamp = Math.floor(made / 1000)
      const message = { action, msgId: 1, deviceCode: `gw-${gateway}`, subDeviceId, timestamp }
      if (action === 'devSend') message.data = { cmd: 'status', params: { made } }
      this.subDevices.apply(gateway, message,
        { session: serial, sessionStart: start, now: new Date(this.clock) })
    }
  }

  // sub-device -> the gateways it is online under, for the units listed.
  onlineUnder () {
    return Object.fromEntries(this.subDevices.list()
      .map((d) => [d.subDeviceId, d.onlineUnder.map((g) => g.clientId)]))
  }

  anomalies () {
    return this.subDevices.anomaliesSince().anomalies.map((a) => a.kind === 'twoGateways'
      ? `twoGateways ${a.subDeviceId} ${a.gateways.map((g) => g.clientId).join(',')}`
      : `lateLogout ${a.subDeviceId} from ${a.from.clientId} under ` +
        a.onlineUnder.map((g) => g.clientId).join(','))
  }
}

const fleetCases = [
  {
    name: 'a drain: devLogout from A, then devLogin at B',
    steps: ['send A devLogin u', 'send A devLogout u', 'send B devLogin u'],
    online: { u: ['B'] },
    anomalies: []
  },
  {
    name: "a late devLogout: A's arrives after B's devLogin",
    steps: ['send A devLogin u', 'send B devLogin u', 'send A devLogout u'],
    online: { u: ['B'] },
    anomalies: ['twoGateways u A,B', 'lateLogout u from A under B']
  },
  {
    name: 'devLogin at B while A still holds the unit',
    steps: ['send A devLogin u', 'send B devLogin u'],
    online: { u: ['A', 'B'] },
    anomalies: ['twoGateways u A,B']
  },
  {
    name: 'a devSend from B while A holds the unit',
    steps: ['send A devLogin u', 'send B devSend u'],
    online: { u: ['A', 'B'] },
    anomalies: ['twoGateways u A,B']
  },
  {
    name: 'A killed (its session gone), then devLogin at B',
    steps: ['send A devLogin u', 'send A devLogin v', 'drop A', 'send B devLogin u'],
    online: { u: ['B'], v: [] },
    anomalies: []
  },
  {
    name: "A back with a new session: its units before the kill stay offline under it",
    steps: ['send A devLogin v', 'drop A', 'connect A'],
    online: { v: [] },
    anomalies: []
  },
  {
    name: "a devSend from A's new session brings its claim back",
    steps: ['send A devLogin v', 'drop A', 'connect A', 'send A devSend v'],
    online: { v: ['A'] },
    anomalies: []
  },
  {
    name: 'a devLogout delivered twice, the second after B took the unit',
    steps: ['send A devLogin u', 'send A devLogout u', 'send B devLogin u', 'send A devLogout u'],
    online: { u: ['B'] },
    anomalies: ['lateLogout u from A under B']
  },
  {
    name: "A's devLogout from before its kill, forwarded by its store after the restart",
    steps: ['send A devLogin u', 'drop A', 'send B devLogin u', 'connect A',
      'replay A devLogout u'],
    online: { u: ['B'] },
    anomalies: ['lateLogout u from A under B']
  },
  {
    name: "A's reports from before its kill, forwarded after the restart: no claim",
    steps: ['send A devLogin u', 'drop A', 'send B devLogin u', 'connect A', 'replay A devSend u',
      'replay A devLogin u'],
    online: { u: ['B'] },
    anomalies: []
  },
  {
    name: 'a devLogin kept through an outage: the unit counts once it reports live',
    steps: ['drop A', 'connect A', 'replay A devLogin u'],
    online: {},
    anomalies: []
  },
  {
    name: '... and then reports live',
    steps: ['drop A', 'connect A', 'replay A devLogin u', 'send A devSend u'],
    online: { u: ['A'] },
    anomalies: []
  },
  {
    name: 'the devLogout of the only claim removes the unit',
    steps: ['send A devLogin u', 'send A devLogout u', 'send A devLogout u'],
    online: {},
    anomalies: []
  },
  {
    name: 'a broker restart: every session anew, the units report again',
    steps: ['send A devLogin u', 'send B devLogin v', 'drop A', 'drop B', 'connect B',
      'connect A', 'send B devSend v', 'send A devSend u'],
    online: { u: ['A'], v: ['B'] },
    anomalies: []
  },
  {
    name: 'one gateway announcing a unit twice (two terminals, one identifier)',
    steps: ['send A devLogin u', 'send A devLogin u', 'send A devSend u'],
    online: { u: ['A'] },
    anomalies: []
  },
  {
    name: 'three gateways: a unit passed from A to B to C by drains',
    steps: ['send A devLogin u', 'send A devLogout u', 'send B devLogin u', 'send B devLogout u',
      'send C devLogin u'],
    online: { u: ['C'] },
    anomalies: []
  }
]

test('a unit is online under the gateways whose live claims hold it', () => {
  for (const c of fleetCases) {
    const fleet = new Fleet()
    for (const gateway of ['A', 'B', 'C']) fleet.run(`connect ${gateway}`)
    for (const step of c.steps) fleet.run(step)
    assert.deepEqual(fleet.onlineUnder(), c.online, c.name)
    assert.deepEqual(fleet.anomalies(), c.anomalies, c.name)
  }
})

test('a status forwarded late does not hide a newer one', () => {
  const fleet = new Fleet()
  const steps = ['connect A', 'connect B', 'send A devLogin u', 'drop A', 'send B devSend u']
  for (const step of steps) fleet.run(step)
  const [before] = fleet.subDevices.list()
  fleet.run('connect A')
  fleet.run('replay A devSend u')
  const [after] = fleet.subDevices.list()
  assert.deepEqual(after.status, before.status)
  assert.equal(after.statusTime, before.statusTime)
  fleet.run('send A devSend u') // a live one: newer, and A holds the unit too now
  assert.ok(fleet.subDevices.list()[0].status.made > before.status.made)
})

test('commands go to the gateway a unit is online under, else to its last one', () => {
  const fleet = new Fleet()
  for (const gateway of ['A', 'B']) fleet.run(`connect ${gateway}`)
  const cases = [
    ['send A devLogin u', 'A'],
    ['send B devLogin u', 'B'], // under both: the newer claim
    ['drop B', 'A'],
    ['drop A', 'B'], // offline everywhere: the newest claim
    ['connect A', 'B'], // a new session does not bring A's claim back
    ['send A devSend u', 'A']
  ]
  for (const [step, expected] of cases) {
    fleet.run(step)
    assert.equal(fleet.subDevices.gatewayOf('u'), expected, step)
  }
  assert.equal(fleet.subDevices.gatewayOf('never-seen'), null)
})

test('the list shows the gateway a unit is online under, and keeps few anomalies', () => {
  const sessions = new Map([['a', 1], ['b', 2]])
  const seen = []
  const subDevices = new SubDevices({
    liveSession: (id) => sessions.get(id) ?? null,
    keepAnomalies: 2,
    onAnomaly: (a) => seen.push(a.seq)
  })
  const at = (s) => ({ now: new Date(`2026-01-01T00:00:0${s}Z`) })
  const msg = (action, deviceCode, subDeviceId) => ({ action, deviceCode, subDeviceId })
  subDevices.apply('a', msg('devLogin', 'gw-a', 'u'), at(1))
  subDevices.apply('b', msg('devLogin', 'gw-b', 'u'), at(2))
  const [u] = subDevices.list()
  assert.equal(u.online, true)
  assert.equal(u.gatewayClientId, 'b')
  assert.equal(u.deviceCode, 'gw-b')
  assert.equal(u.loginTime, '2026-01-01T00:00:02.000Z')
  assert.deepEqual(u.onlineUnder, [
    { clientId: 'a', deviceCode: 'gw-a', since: '2026-01-01T00:00:01.000Z' },
    { clientId: 'b', deviceCode: 'gw-b', since: '2026-01-01T00:00:02.000Z' }])
  assert.deepEqual(Object.fromEntries(subDevices.onlineCounts()), { a: 1, b: 1 })

  sessions.delete('b')
  const [afterKill] = subDevices.list()
  assert.equal(afterKill.gatewayClientId, 'a')
  assert.equal(afterKill.gatewayOnline, true)
  sessions.delete('a')
  const [offline] = subDevices.list()
  assert.equal(offline.online, false)
  assert.equal(offline.gatewayOnline, false)
  assert.equal(offline.gatewayClientId, 'b') // the newest claim, though it is stale

  // Three anomalies in all (u under a and b; v under a and b, then a's late devLogout),
  // the two newest kept.
  sessions.set('a', 3)
  sessions.set('b', 4)
  for (const [gateway, s] of [['a', 3], ['b', 4], ['a', 5], ['b', 6]]) {
    subDevices.apply(gateway, msg('devSend', `gw-${gateway}`, 'v'), at(s))
  }
  subDevices.apply('a', msg('devLogout', 'gw-a', 'v'), at(7))
  subDevices.apply('b', msg('devLogout', 'gw-b', 'v'), at(8))
  subDevices.apply('c', msg('devLogout', 'gw-c', 'v'), at(9)) // v is gone: nothing
  assert.deepEqual(seen, [1, 2, 3])
  const { count, anomalies } = subDevices.anomaliesSince(0)
  assert.equal(count, 3)
  assert.deepEqual(anomalies.map((a) => [a.seq, a.kind]), [[2, 'twoGateways'], [3, 'lateLogout']])
  assert.deepEqual(subDevices.anomaliesSince(2).anomalies.map((a) => a.seq), [3])
  assert.deepEqual(subDevices.list().map((d) => d.subDeviceId), ['u'])
})

const login = (action, deviceCode, subDeviceId) =>
  JSON.stringify({ action, msgId: 1, deviceCode, subDeviceId, timestamp: nowSeconds() })

test('two gateways through the broker: a late devLogout, a lost session, a command', async (t) => {
  const platform = await withPlatform(t)
  const a = await connectGateway(t, platform, 'gw-a')
  const b = await connectGateway(t, platform, 'gw-b')
  const anomalies = async () => (await get(platform, '/sim/anomalies')).body.data
  const fleet = async () => (await get(platform, '/sim/fleet')).body.data
  const devices = async () => (await get(platform, '/sim/devices')).body.data

  await a.client.publishAsync('s', login('devLogin', 'gw-a', 'u1'), { qos: 1 })
  await a.client.publishAsync('s', login('devLogin', 'gw-a', 'u2'), { qos: 1 })
  await waitFor(async () => (await fleet()).online === 2)
  // u1 moves to b, and a's devLogout for it comes only after b's devLogin.
  await b.client.publishAsync('s', login('devLogin', 'gw-b', 'u1'), { qos: 1 })
  await waitFor(async () => (await fleet()).underTwoGateways === 1)
  await a.client.publishAsync('s', login('devLogout', 'gw-a', 'u1'), { qos: 1 })
  await waitFor(async () => (await anomalies()).count === 2)

  const u1 = (await devices()).find((d) => d.subDeviceId === 'u1')
  assert.equal(u1.online, true)
  assert.equal(u1.deviceCode, 'gw-b')
  assert.deepEqual(u1.onlineUnder.map((g) => g.deviceCode), ['gw-b'])
  const listed = await anomalies()
  assert.deepEqual(listed.anomalies.map((x) => x.kind), ['twoGateways', 'lateLogout'])
  assert.deepEqual(listed.anomalies[1].from, { clientId: a.clientId, deviceCode: 'gw-a' })
  assert.deepEqual((await get(platform, '/sim/anomalies?since=1')).body.data.anomalies
    .map((x) => x.seq), [2])
  assert.equal((await get(platform, '/sim/anomalies?since=x')).body.code, 400)
  const figures = await fleet()
  const { gateways, ...counts } = figures
  assert.deepEqual(counts,
    { subDevices: 2, online: 2, offline: 0, underTwoGateways: 0, anomalies: 2 })
  assert.deepEqual(Object.fromEntries(gateways.map((g) => [g.deviceCode, g.subDevicesOnline])),
    { 'gw-a': 1, 'gw-b': 1 })

  // A command for u1 reaches b, the gateway it is online under, without a device code.
  const toB = nextMessage(b.client)
  assert.equal((await post(platform, '/sim/command', { subDeviceId: 'u1', cmd: 'setMode' }))
    .body.code, 0)
  assert.equal(JSON.parse((await toB).payload.toString()).deviceCode, 'gw-b')

  // a goes away without devLogout: u2 is offline, no gateway shows it.
  a.client.stream.destroy()
  await waitFor(async () => (await fleet()).offline === 1)
  const u2 = (await devices()).find((d) => d.subDeviceId === 'u2')
  assert.deepEqual({ online: u2.online, onlineUnder: u2.onlineUnder, gateway: u2.deviceCode },
    { online: false, onlineUnder: [], gateway: 'gw-a' })
  assert.equal((await anomalies()).count, 2)
})
