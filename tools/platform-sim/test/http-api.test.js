import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { test } from 'node:test'
import { MAX_BODY_BYTES } from '../lib/http-util.js'
import { brokerAddress } from '../lib/platform.js'
import { authenticate, post, PRODUCT_KEY, register, tempDir, withPlatform } from './helpers.js'

const HEX32 = /^[0-9a-f]{32}$/

test('registration issues a stable identity per device code', async (t) => {
  const platform = await withPlatform(t)
  const first = await register(platform, 'gw-a')
  assert.ok(Number.isSafeInteger(first.device_id) && first.device_id > 0)
  for (const key of ['device_secret', 'device_key', 'device_identifier']) {
    assert.equal(typeof first[key], 'string')
    assert.notEqual(first[key], '')
  }
  assert.deepEqual(await register(platform, 'gw-a'), first)
  const other = await register(platform, 'gw-b')
  assert.notEqual(other.device_id, first.device_id)
  assert.notEqual(other.device_secret, first.device_secret)
})

test('the identity survives a restart with the same data folder', async (t) => {
  const dataDir = tempDir(t)
  const before = await withPlatform(t, { dataDir })
  const registered = await register(before, 'gw-a')
  await before.close()

  const after = await withPlatform(t, { dataDir })
  assert.deepEqual(await register(after, 'gw-a'), registered)
  assert.equal(HEX32.test((await authenticate(after, registered)).access_token), true)
  assert.ok((await register(after, 'gw-b')).device_id > registered.device_id)
  assert.equal(fs.statSync(path.join(dataDir, 'devices.json')).mode & 0o077, 0)
})

test('authentication gives a fresh token every time and the broker address', async (t) => {
  const platform = await withPlatform(t)
  const registered = await register(platform)
  const tokens = new Set()
  for (let i = 0; i < 3; i++) {
    const auth = await authenticate(platform, registered)
    assert.match(auth.access_token, HEX32)
    assert.equal(auth.access_addr, `127.0.0.1:${platform.mqttPort}`)
    tokens.add(auth.access_token)
  }
  assert.equal(tokens.size, 3)
})

test('refusals carry a non-zero code and a message', async (t) => {
  const platform = await withPlatform(t)
  const registered = await register(platform)
  const reg = (fields) =>
    ({ product_key: PRODUCT_KEY, device_code: 'gw-x', version: '1.0.0', ...fields })
  const auth = (fields) => ({
    device_id: registered.device_id,
    device_secret: registered.device_secret,
    protocol: 'mqtt',
    ...fields
  })
  const cases = [
    ['wrong product key', '/v1/devices/registration', reg({ product_key: 'other' }), 403,
      /product key/],
    ['empty device code', '/v1/devices/registration', reg({ device_code: '' }), 400, /device_code/],
    ['device code not a string', '/v1/devices/registration', reg({ device_code: 7 }), 400,
      /device_code/],
    ['body not an object', '/v1/devices/registration', [1, 2], 400, /object/],
    ['malformed JSON', '/v1/devices/registration', '{"product_key":', 400, /malformed JSON/],
    ['empty body', '/v1/devices/authentication', '', 400, /malformed JSON/],
    ['unknown device', '/v1/devices/authentication',
      auth({ device_id: registered.device_id + 1000 }), 404, /unknown device/],
    ['wrong secret', '/v1/devices/authentication', auth({ device_secret: 'nope' }), 401, /secret/],
    ['device id as text', '/v1/devices/authentication',
      auth({ device_id: String(registered.device_id) }), 400, /device_id/],
    ['other protocol', '/v1/devices/authentication', auth({ protocol: 'coap' }), 400, /protocol/],
    ['unknown endpoint', '/v1/devices/other', {}, 404, /no such endpoint/],
    ['doubled slash', '//v1/devices/registration', reg({}), 404, /no such endpoint \/\/v1/],
    ['body too large', '/v1/devices/registration', ' '.repeat(MAX_BODY_BYTES + 1), 413, /too large/]
  ]
  for (const [name, route, body, code, message] of cases) {
    const answer = await post(platform, route, body)
    assert.equal(answer.body.code, code, name)
    assert.equal(answer.status, code, name)
    assert.match(answer.body.message, message, name)
    assert.equal(answer.body.data, undefined, name)
  }
})

test('--refuse-registration refuses every registration with its message', async (t) => {
  const platform = await withPlatform(t, { refuseRegistration: 'registration closed for tests' })
  const answer = await post(platform, '/v1/devices/registration',
    { product_key: PRODUCT_KEY, device_code: 'gw-1', version: '1.0.0' })
  assert.notEqual(answer.body.code, 0)
  assert.equal(answer.body.message, 'registration closed for tests')
})

test('GET on a device endpoint is refused as a wrong method', async (t) => {
  const platform = await withPlatform(t)
  const res = await fetch(platform.url + '/v1/devices/registration')
  assert.equal(res.status, 405)
  assert.equal((await res.json()).code, 405)
})

test('the broker address given out is one that a client can reach', () => {
  const cases = [
    ['127.0.0.1', '127.0.0.1:1883'],
    ['0.0.0.0', '127.0.0.1:1883'],
    ['::', '127.0.0.1:1883'],
    ['::1', '[::1]:1883'],
    ['192.0.2.7', '192.0.2.7:1883']
  ]
  for (const [host, expected] of cases) assert.equal(brokerAddress(host, 1883), expected, host)
})
