// The MQTT side: an aedes broker on a plain TCP listener.
//
// Gateways connect with the credentials from authentication and never
// subscribe. Commands are therefore written straight into the addressed
// gateway's session (topic "c", QoS 1) instead of going through a topic
// subscription, which also keeps one gateway's commands away from another.
import net from 'node:net'
import { Aedes } from 'aedes'
import { CONNACK_ACCEPTED } from './registry.js'

export const COMMAND_TOPIC = 'c'
export const UPLINK_TOPIC = 's'

function listen (server, host, port) {
  return new Promise((resolve, reject) => {
    server.once('error', reject)
    server.listen(port, host, () => {
      server.off('error', reject)
      resolve(server.address().port)
    })
  })
}

// onPublish({ topic, clientId, session, sessionStart, payload }) is called for every
// message that a client publishes; `session` numbers the client's connection (see
// liveSession), `sessionStart` is when it was accepted (milliseconds since 1970).
// Returns { port, sessions, liveSession, deliver, disconnect, close }.
export async function startBroker ({ registry, host, port, onPublish, log }) {
  const aedes = await Aedes.createBroker()
  // client id -> { client, session, deviceId, deviceCode, connectedAt }
  const sessions = new Map()
  const accepted = new WeakMap() // aedes client -> device record
  const serials = new WeakMap() // aedes client -> { serial, start } of its connection
  let lastSerial = 0

  aedes.authenticate = (client, username, password, done) => {
    const { returnCode, device } = registry.checkConnect(client.id, username, password)
    if (returnCode === CONNACK_ACCEPTED) {
      accepted.set(client, device)
      done(null, true)
      return
    }
    log(`refused CONNECT from client id ${JSON.stringify(client.id)} (return code ${returnCode})`)
    const err = new Error('not authorized')
    err.returnCode = returnCode
    done(err, false)
  }

  // Commands come only from the platform: a device publishing on "c" would
  // command every other gateway. Devices may subscribe to nothing but "c".
  aedes.authorizePublish = (client, packet, done) => {
    done(client && packet.topic === COMMAND_TOPIC
      ? new Error('publishing on "c" is not allowed')
      : null)
  }
  aedes.authorizeSubscribe = (client, sub, done) => {
    done(null, sub.topic === COMMAND_TOPIC ? sub : null)
  }

  aedes.on('clientReady', (client) => {
    const device = accepted.get(client)
    serials.set(client, { serial: ++lastSerial, start: Date.now() })
    sessions.set(client.id, {
      client,
      session: lastSerial,
      deviceId: device.device_id,
      deviceCode: device.device_code,
      connectedAt: new Date().toISOString()
    })
    log(`gateway ${client.id} (device code ${JSON.stringify(device.device_code)}) connected`)
  })
  aedes.on('clientDisconnect', (client) => {
    // A session taken over by a newer connection with the same id stays.
    if (sessions.get(client.id)?.client === client) sessions.delete(client.id)
    log(`gateway ${client.id} disconnected`)
  })
  aedes.on('clientError', (client, err) => {
    // Refusals are logged above.
    if (accepted.has(client)) log(`gateway ${client.id}: ${err.message}`)
  })
  // Without a listener a persistence failure would end the whole process.
  aedes.on('error', (err) => log(`broker error: ${err.message}`))
  aedes.on('publish', (packet, client) => {
    if (client) {
      onPublish({
        topic: packet.topic,
        clientId: client.id,
        session: serials.get(client)?.serial ?? null,
        sessionStart: serials.get(client)?.start ?? null,
        payload: packet.payload
      })
    }
  })

  // Sockets that never complete CONNECT are not aedes clients; keep them to
  // close them at shutdown.
  const sockets = new Set()
  const server = net.createServer((socket) => {
    sockets.add(socket)
    socket.on('close', () => sockets.delete(socket))
    aedes.handle(socket)
  })
  let boundPort
  try {
    boundPort = await listen(server, host, port)
  } catch (err) {
    await new Promise((resolve) => aedes.close(resolve))
    throw err
  }

  function deliver (clientId, topic, payload) {
    const session = sessions.get(clientId)
    if (!session) return Promise.reject(new Error(`gateway ${clientId} is not connected`))
    const packet = { cmd: 'publish', topic, payload, qos: 1, retain: false, dup: false }
    return new Promise((resolve, reject) => {
      session.client.publish(packet, (err) => (err ? reject(err) : resolve()))
    })
  }

  function disconnect (clientId) {
    const session = sessions.get(clientId)
    if (!session) return Promise.reject(new Error(`gateway ${clientId} is not connected`))
    return new Promise((resolve) => session.client.close(resolve))
  }

  async function close () {
    await new Promise((resolve) => aedes.close(resolve))
    for (const socket of sockets) socket.destroy()
    await new Promise((resolve) => server.close(resolve))
  }

  // The number of the gateway's current connection, or null while it has none.
  const liveSession = (clientId) => sessions.get(clientId)?.session ?? null

  return { port: boundPort, sessions, liveSession, deliver, disconnect, close }
}
