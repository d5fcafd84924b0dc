// Device identities and access tokens.
//
// A device code always gets the same identity back, so a gateway that
// restarts (and registers anew) keeps its id. With a state file the
// identities also survive a restart of the simulator, which lets a running
// gateway re-authenticate after the simulator comes back. Tokens are kept in
// memory only: every connection attempt of the gateway authenticates first.
import fs from 'node:fs'
import path from 'node:path'
import { randomBytes, timingSafeEqual } from 'node:crypto'
import { ApiError, BAD_REQUEST, FORBIDDEN, NOT_FOUND, WRONG_SECRET } from './api-error.js'

// Ids start here so that their hexadecimal client ids carry letters (1f4).
export const FIRST_DEVICE_ID = 500

// MQTT CONNACK return codes.
export const CONNACK_ACCEPTED = 0
export const CONNACK_BAD_CREDENTIALS = 4
export const CONNACK_NOT_AUTHORIZED = 5

const randomHex = (bytes) => randomBytes(bytes).toString('hex')

function sameText (a, b) {
  const x = Buffer.from(a)
  const y = Buffer.from(b)
  return x.length === y.length && timingSafeEqual(x, y)
}

function requireString (body, key) {
  const value = body[key]
  if (typeof value !== 'string') {
    throw new ApiError(BAD_REQUEST, `"${key}" must be a string`)
  }
  return value
}

function requireObject (body) {
  if (body === null || typeof body !== 'object' || Array.isArray(body)) {
    throw new ApiError(BAD_REQUEST, 'request body must be a JSON object')
  }
}

export class Registry {
  // productKey: the only product key accepted at registration.
  // refuseRegistration: when a string, every registration is refused with it.
  // stateFile: where identities are kept between runs (optional).
  constructor ({ productKey, refuseRegistration = null, stateFile = null }) {
    this.productKey = productKey
    this.refuseRegistration = refuseRegistration
    this.stateFile = stateFile
    this.byCode = new Map()
    this.byId = new Map()
    this.tokens = new Map() // device id -> latest token (hex text)
    this.nextId = FIRST_DEVICE_ID
    this.load()
  }

  load () {
    if (!this.stateFile || !fs.existsSync(this.stateFile)) return
    let saved
    try {
      saved = JSON.parse(fs.readFileSync(this.stateFile, 'utf8'))
    } catch (err) {
      throw new Error(`cannot read ${this.stateFile}: ${err.message}`)
    }
    for (const device of saved.devices ?? []) this.remember(device)
  }

  save () {
    if (!this.stateFile) return
    fs.mkdirSync(path.dirname(this.stateFile), { recursive: true })
    const tmp = `${this.stateFile}.tmp`
    const devices = [...this.byId.values()]
    fs.writeFileSync(tmp, JSON.stringify({ devices }, null, 2) + '\n', { mode: 0o600 })
    fs.renameSync(tmp, this.stateFile)
  }

  remember (device) {
    this.byCode.set(device.device_code, device)
    this.byId.set(device.device_id, device)
    this.nextId = Math.max(this.nextId, device.device_id + 1)
  }

  // Body of POST /v1/devices/registration -> the "data" of the answer.
  register (body) {
    requireObject(body)
    const productKey = requireString(body, 'product_key')
    const deviceCode = requireString(body, 'device_code')
    requireString(body, 'version')
    if (this.refuseRegistration !== null) {
      throw new ApiError(FORBIDDEN, this.refuseRegistration)
    }
    if (!sameText(productKey, this.productKey)) {
      throw new ApiError(FORBIDDEN, 'unknown product key')
    }
    if (deviceCode === '') {
      throw new ApiError(BAD_REQUEST, '"device_code" must not be empty')
    }
    let device = this.byCode.get(deviceCode)
    if (!device) {
      device = {
        device_id: this.nextId,
        device_code: deviceCode,
        device_secret: randomHex(16),
        device_key: randomHex(8),
        device_identifier: `${productKey}.${deviceCode}`
      }
      this.remember(device)
      this.save()
    }
    return {
      device_id: device.device_id,
      device_secret: device.device_secret,
      device_key: device.device_key,
      device_identifier: device.device_identifier
    }
  }

  // Body of POST /v1/devices/authentication -> { device, token }.
  // Every success issues a fresh token and retires the previous one.
  authenticate (body) {
    requireObject(body)
    const id = body.device_id
    if (!Number.isSafeInteger(id)) {
      throw new ApiError(BAD_REQUEST, '"device_id" must be an integer')
    }
    const secret = requireString(body, 'device_secret')
    const protocol = requireString(body, 'protocol')
    const device = this.byId.get(id)
    if (!device) throw new ApiError(NOT_FOUND, 'unknown device')
    if (!sameText(secret, device.device_secret)) {
      throw new ApiError(WRONG_SECRET, 'wrong device secret')
    }
    if (protocol !== 'mqtt') {
      throw new ApiError(BAD_REQUEST, `unsupported protocol "${protocol}"`)
    }
    const token = randomHex(16)
    this.tokens.set(id, token)
    return { device, token }
  }

  // CONNECT check: user name and client id are the device id in lower-case
  // hexadecimal, the password is the latest token as text.
  // Returns { returnCode, device }.
  checkConnect (clientId, username, password) {
    if (typeof username !== 'string' || username !== clientId) {
      return { returnCode: CONNACK_NOT_AUTHORIZED, device: null }
    }
    const id = /^[0-9a-f]+$/.test(username) ? parseInt(username, 16) : NaN
    const device = this.byId.get(id)
    const token = this.tokens.get(id)
    if (!device || device.device_id.toString(16) !== username || !token ||
        !password || !sameText(password.toString('latin1'), token)) {
      return { returnCode: CONNACK_BAD_CREDENTIALS, device: null }
    }
    return { returnCode: CONNACK_ACCEPTED, device }
  }

  deviceById (id) {
    return this.byId.get(id) ?? null
  }
}
