import assert from 'node:assert/strict'
import { execFile, spawn } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { test } from 'node:test'
import { promisify } from 'node:util'
import { connectGateway, nextMessage, nowSeconds, tempDir, waitFor } from './helpers.js'

const BIN = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'platform-sim')
const run = promisify(execFile)

// Runs the CLI; resolves to { code, stdout, stderr } whatever the exit code.
async function cli (...args) {
  try {
    const { stdout, stderr } = await run(BIN, args, { timeout: 10000 })
    return { code: 0, stdout, stderr }
  } catch (err) {
    return { code: err.code, stdout: err.stdout, stderr: err.stderr }
  }
}

// A broker of its own on a free port, unless `extra` gives one outside (--broker).
async function serve (t, dir, ...extra) {
  const portFile = path.join(dir, 'ports.json')
  const mqtt = extra.includes('--broker') ? [] : ['--mqtt-port', '0']
  const child = spawn(BIN, ['serve', '--http-port', '0', ...mqtt,
    '--product-key', 'test-product', '--data-dir', dir, '--port-file', portFile, '--quiet',
    ...extra], { stdio: 'ignore' })
  const exited = new Promise((resolve) =>
    child.once('exit', (code, signal) => resolve({ code, signal })))
  t.after(() => child.kill('SIGKILL'))
  await waitFor(() => fs.existsSync(portFile), 5000)
  const ports = JSON.parse(fs.readFileSync(portFile, 'utf8'))
  return { child, exited, ports }
}

test('serve writes its ports, send and devices talk to it, SIGTERM stops it', async (t) => {
  const dir = tempDir(t)
  const { child, exited, ports } = await serve(t, dir)
  assert.deepEqual(Object.keys(ports), ['host', 'httpPort', 'mqttPort', 'url'])
  assert.equal(ports.url, `http://127.0.0.1:${ports.httpPort}`)
  assert.ok(ports.httpPort > 0 && ports.mqttPort > 0 && ports.httpPort !== ports.mqttPort)

  // The helpers only need the two ports and the URL of a running platform.
  const platform = { url: ports.url, mqttPort: ports.mqttPort }
  const { client } = await connectGateway(t, platform)
  const arrived = nextMessage(client)
  const sent = await cli('send', 'unit-1', 'setTemp', '{"temp":24}', '--url', ports.url)
  assert.equal(sent.code, 0, sent.stderr)
  assert.equal(JSON.parse(sent.stdout).envelope.data.params.temp, 24)
  assert.deepEqual(JSON.parse((await arrived).payload.toString()).data,
    { cmd: 'setTemp', params: { temp: 24 } })

  const listed = await cli('devices', '--url', ports.url)
  assert.equal(listed.code, 0, listed.stderr)
  assert.deepEqual(JSON.parse(listed.stdout), [])

  child.kill('SIGTERM')
  assert.deepEqual(await exited, { code: 0, signal: null })
  assert.ok(fs.existsSync(path.join(dir, 'devices.json')))
})

test('fleet and anomalies show a unit that two gateways announce', async (t) => {
  const { ports } = await serve(t, tempDir(t))
  const platform = { url: ports.url, mqttPort: ports.mqttPort }
  const gateways = [await connectGateway(t, platform, 'gw-1'),
    await connectGateway(t, platform, 'gw-2')]
  const quiet = await cli('anomalies', '--url', ports.url)
  assert.deepEqual([quiet.code, quiet.stdout], [0, ''])
  for (const [i, { client }] of gateways.entries()) {
    await client.publishAsync('s', JSON.stringify({
      action: 'devLogin',
      msgId: 1,
      deviceCode: `gw-${i + 1}`,
      subDeviceId: 'u',
      timestamp: nowSeconds()
    }), { qos: 1 })
  }
  await waitFor(async () => JSON.parse((await cli('fleet', '--url', ports.url)).stdout)
    .underTwoGateways === 1)
  const lines = (await cli('anomalies', '--url', ports.url)).stdout.trimEnd().split('\n')
  assert.equal(lines.length, 1)
  const anomaly = JSON.parse(lines[0])
  assert.equal(anomaly.kind, 'twoGateways')
  assert.deepEqual(anomaly.gateways.map((g) => g.deviceCode), ['gw-1', 'gw-2'])
  assert.equal((await cli('anomalies', '--since', '1', '--url', ports.url)).stdout, '')
})

test('the CLI reports bad usage with 2 and refusals with 1', async (t) => {
  const dir = tempDir(t)
  const { ports } = await serve(t, dir)
  const cases = [
    [['send', 'unit-1', 'setTemp', '{temp:24}', '--url', ports.url], 2, /not JSON/],
    [['send', 'unit-1', '--url', ports.url], 2, /needs/],
    [['frobnicate'], 2, /unknown command/],
    [['devices', '--no-such-option'], 2, /Unknown option/],
    [['send', 'unit-1', 'setTemp', '--url', ports.url], 1, /no gateway is connected/],
    [['serve', '--broker', '127.0.0.1'], 2, /not a broker address \(host:port\): 127\.0\.0\.1/],
    [['serve', '--broker', '127.0.0.1:1883', '--mqtt-port', '0'], 2, /exclude each other/]
  ]
  for (const [args, code, message] of cases) {
    const result = await cli(...args)
    assert.equal(result.code, code, args.join(' '))
    assert.match(result.stderr, message, args.join(' '))
  }
})

test('serve --broker writes the broker it hands out, and runs none of its own', async (t) => {
  const { ports } = await serve(t, tempDir(t), '--broker', '127.0.0.1:18830')
  assert.deepEqual(Object.keys(ports), ['host', 'httpPort', 'mqttPort', 'url', 'broker'])
  assert.equal(ports.mqttPort, null)
  assert.equal(ports.broker, '127.0.0.1:18830')
  const gateways = await cli('gateways', '--url', ports.url)
  assert.deepEqual([gateways.code, JSON.parse(gateways.stdout)], [0, []])
  const sent = await cli('send', 'unit-1', 'setTemp', '--url', ports.url)
  assert.equal(sent.code, 1)
  assert.match(sent.stderr, /broker 127\.0\.0\.1:18830 is outside this platform/)
})
