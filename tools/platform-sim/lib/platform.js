// Wires the registry, the broker, the uplink log and both HTTP route sets
// into one running platform. With `broker` ("host:port") the gateways are sent to a
// broker outside the platform instead (a mosquitto of a benchmark): nothing here
// listens for MQTT then, so no token is checked and nothing is logged or commanded.
import fs from 'node:fs'
import http from 'node:http'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { startBroker, UPLINK_TOPIC } from './broker.js'
import { deviceApiRoutes } from './http-api.js'
import { createRouter } from './http-util.js'
import { operatorRoutes } from './operator.js'
import { Registry } from './registry.js'
import { SubDevices } from './sub-devices.js'
import { UplinkLog } from './uplink-log.js'

export const DEFAULT_DATA_DIR =
  path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'data')

export const DEFAULTS = Object.freeze({
  host: '127.0.0.1',
  httpPort: 8080,
  mqttPort: 1883,
  productKey: 'ahu-demo-product',
  refuseRegistration: null,
  dataDir: DEFAULT_DATA_DIR,
  logFile: null, // default: <dataDir>/uplink.jsonl
  portFile: null,
  broker: null // "host:port" of a broker outside the platform; null: its own
})

// "host:port" (an IPv6 host in brackets) with a port from 1 to 65535, as authentication
// hands it out; throws otherwise.
export function checkBrokerAddress (text) {
  const match = typeof text === 'string' && /^(\[[0-9A-Fa-f:.]+\]|[^\s:[\]]+):(\d{1,5})$/.exec(text)
  const port = match ? Number(match[2]) : 0
  if (port < 1 || port > 65535) throw new Error(`not a broker address (host:port): ${text}`)
  return text
}

// The gateways' broker when it is not the platform's: it has no sessions here, and the
// operator side refuses to send (operator.js).
function outsideBroker (address) {
  return { port: null, outside: address, sessions: new Map(), liveSession: () => null,
    close: async () => {} }
}

// The address that gateways are told to connect to.
export function brokerAddress (host, port) {
  const reachable = host === '0.0.0.0' || host === '::' || host === '' ? '127.0.0.1' : host
  return reachable.includes(':') ? `[${reachable}]:${port}` : `${reachable}:${port}`
}

function writeFileAtomic (file, text) {
  fs.mkdirSync(path.dirname(path.resolve(file)), { recursive: true })
  fs.writeFileSync(`${file}.tmp`, text)
  fs.renameSync(`${file}.tmp`, file)
}

function listen (server, host, port) {
  return new Promise((resolve, reject) => {
    server.once('error', reject)
    server.listen(port, host, () => {
      server.off('error', reject)
      resolve(server.address().port)
    })
  })
}

// Starts the platform; resolves to { httpPort, mqttPort, url, close }.
// log(line) receives one line per event (default: nothing).
export async function startPlatform (options = {}) {
  const opts = { ...DEFAULTS, ...options }
  const log = opts.log ?? (() => {})
  if (opts.broker !== null) checkBrokerAddress(opts.broker)
  const registry = new Registry({
    productKey: opts.productKey,
    refuseRegistration: opts.refuseRegistration,
    stateFile: path.join(opts.dataDir, 'devices.json')
  })
  const uplinkLog = new UplinkLog({ file: opts.logFile ?? path.join(opts.dataDir, 'uplink.jsonl') })
  let broker = null
  const subDevices = new SubDevices({
    liveSession: (clientId) => broker?.liveSession(clientId) ?? null,
    onAnomaly: (a) => log(`anomaly ${a.kind}: sub-device ${JSON.stringify(a.subDeviceId)} ` +
      JSON.stringify(a.kind === 'twoGateways' ? a.gateways : { from: a.from, to: a.onlineUnder }))
  })

  broker = opts.broker !== null ? outsideBroker(opts.broker) : await startBroker({
    registry,
    host: opts.host,
    port: opts.mqttPort,
    log,
    onPublish: ({ topic, clientId, session, sessionStart, payload }) => {
      const { message } = uplinkLog.add({ topic, clientId, payload })
      if (topic !== UPLINK_TOPIC) return
      subDevices.apply(clientId, message, { session, sessionStart })
      if (message?.action === 'devLogin' || message?.action === 'devLogout') {
        log(`gateway ${clientId}: ${message.action} ${JSON.stringify(message.subDeviceId)}`)
      }
    }
  })

  const accessAddr = () => broker.outside ?? brokerAddress(opts.host, broker.port)
  const router = createRouter({
    ...deviceApiRoutes({ registry, accessAddr, log }),
    ...operatorRoutes({ broker, subDevices, uplinkLog, log })
  }, log)
  const server = http.createServer(router)
  let httpPort
  try {
    httpPort = await listen(server, opts.host, opts.httpPort)
  } catch (err) {
    await broker.close()
    throw err
  }

  const url = `http://${brokerAddress(opts.host, httpPort)}`
  if (opts.portFile) {
    const ports = { host: opts.host, httpPort, mqttPort: broker.port, url }
    if (broker.outside) ports.broker = broker.outside
    writeFileAtomic(opts.portFile, JSON.stringify(ports) + '\n')
  }
  log(`platform API and operator endpoints on ${url}, ` +
    (broker.outside ? `handing out the broker ${accessAddr()}` : `MQTT broker on ${accessAddr()}`))

  async function close () {
    server.closeAllConnections()
    await new Promise((resolve) => server.close(resolve))
    await broker.close()
  }

  return { httpPort, mqttPort: broker.port, url, registry, close }
}
