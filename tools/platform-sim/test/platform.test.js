import assert from 'node:assert/strict'
import fs from 'node:fs'
import net from 'node:net'
import path from 'node:path'
import { test } from 'node:test'
import { startPlatform } from '../lib/platform.js'
import { tempDir, withPlatform } from './helpers.js'

async function freePort () {
  const server = net.createServer()
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  const { port } = server.address()
  await new Promise((resolve) => server.close(resolve))
  return port
}

test('a start that cannot listen fails and releases the broker port', async (t) => {
  const running = await withPlatform(t)
  const dataDir = tempDir(t)
  const mqttPort = await freePort()
  await assert.rejects(startPlatform({ dataDir, httpPort: running.httpPort, mqttPort }),
    { code: 'EADDRINUSE' })
  const again = net.createServer()
  await new Promise((resolve, reject) =>
    again.once('error', reject).listen(mqttPort, '127.0.0.1', resolve))
  await new Promise((resolve) => again.close(resolve))
  await assert.rejects(startPlatform({ dataDir, httpPort: 0, mqttPort: running.mqttPort }),
    { code: 'EADDRINUSE' })
})

test('an unreadable identity file stops the start with its name', async (t) => {
  const dataDir = tempDir(t)
  fs.writeFileSync(path.join(dataDir, 'devices.json'), '{not json')
  await assert.rejects(startPlatform({ dataDir, httpPort: 0, mqttPort: 0 }),
    /cannot read .*devices\.json/)
})
