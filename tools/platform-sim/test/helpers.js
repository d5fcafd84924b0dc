// Shared set-up: a platform on free ports with its own data folder, closed
// with everything it opened when the test ends.
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import mqtt from 'mqtt'
import { startPlatform } from '../lib/platform.js'

export const PRODUCT_KEY = 'test-product'

// An uplink message's timestamp: now, in whole seconds (an older one is taken for a
// message that a gateway's store kept from before its session).
export const nowSeconds = () => Math.floor(Date.now() / 1000)

export function tempDir (t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'platform-sim-'))
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }))
  return dir
}

export async function withPlatform (t, options = {}) {
  const platform = await startPlatform({
    httpPort: 0,
    mqttPort: 0,
    productKey: PRODUCT_KEY,
    dataDir: options.dataDir ?? tempDir(t),
    ...options
  })
  t.after(() => platform.close())
  return platform
}

// Sends raw text or a value as JSON; returns { status, body }.
export async function post (platform, path, body) {
  const res = await fetch(platform.url + path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: typeof body === 'string' ? body : JSON.stringify(body)
  })
  return { status: res.status, body: await res.json() }
}

export async function get (platform, path) {
  const res = await fetch(platform.url + path)
  return { status: res.status, body: await res.json() }
}

export async function register (platform, deviceCode = 'gw-1') {
  const { body } = await post(platform, '/v1/devices/registration',
    { product_key: PRODUCT_KEY, device_code: deviceCode, version: '1.0.0' })
  if (body.code !== 0) throw new Error(`registration refused: ${body.message}`)
  return body.data
}

export async function authenticate (platform, registered) {
  const { body } = await post(platform, '/v1/devices/authentication',
    { device_id: registered.device_id, device_secret: registered.device_secret, protocol: 'mqtt' })
  if (body.code !== 0) throw new Error(`authentication refused: ${body.message}`)
  return body.data
}

// Connects like the gateway: no reconnection, no subscriptions. Rejects with
// the broker's refusal (err.code is the CONNACK return code).
export async function connectMqtt (t, platform,
  { clientId, username = clientId, password, protocolVersion = 4 }) {
  const client = await mqtt.connectAsync(`mqtt://127.0.0.1:${platform.mqttPort}`, {
    clientId,
    username,
    password,
    protocolVersion,
    clean: true,
    reconnectPeriod: 0,
    connectTimeout: 5000
  })
  t.after(() => client.endAsync(true))
  return client
}

// A registered, authenticated and connected gateway.
export async function connectGateway (t, platform, deviceCode = 'gw-1') {
  const registered = await register(platform, deviceCode)
  const auth = await authenticate(platform, registered)
  const clientId = registered.device_id.toString(16)
  const client = await connectMqtt(t, platform, { clientId, password: auth.access_token })
  await waitFor(async () =>
    (await get(platform, '/sim/gateways')).body.data.some((g) => g.clientId === clientId))
  return { client, clientId, registered }
}

export async function waitFor (predicate, timeoutMs = 3000, stepMs = 10) {
  const deadline = Date.now() + timeoutMs
  for (;;) {
    const value = await predicate()
    if (value) return value
    if (Date.now() > deadline) throw new Error('condition not met in time')
    await new Promise((resolve) => setTimeout(resolve, stepMs))
  }
}

export function nextMessage (client, timeoutMs = 3000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no message in time')), timeoutMs)
    client.once('message', (topic, payload, packet) => {
      clearTimeout(timer)
      resolve({ topic, payload, packet })
    })
  })
}
