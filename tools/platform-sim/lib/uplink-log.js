// Every message that a client publishes: kept in memory for GET /sim/uplink
// and appended to a JSON-lines file, one object per line.
import fs from 'node:fs'
import path from 'node:path'

export const DEFAULT_KEEP = 1000

// The payload as JSON when it is JSON, else as text.
export function decodePayload (payload) {
  const text = payload.toString('utf8')
  try {
    return JSON.parse(text)
  } catch {
    return text
  }
}

export class UplinkLog {
  constructor ({ file = null, keep = DEFAULT_KEEP } = {}) {
    this.file = file
    this.keep = keep
    this.entries = []
    this.seq = 0
    if (file) fs.mkdirSync(path.dirname(file), { recursive: true })
  }

  // Returns the entry, with its sequence number.
  add ({ topic, clientId, payload, now = new Date() }) {
    const entry = {
      seq: ++this.seq,
      time: now.toISOString(),
      topic,
      clientId,
      message: decodePayload(payload)
    }
    this.entries.push(entry)
    if (this.entries.length > this.keep) this.entries.shift()
    if (this.file) fs.appendFileSync(this.file, JSON.stringify(entry) + '\n')
    return entry
  }

  // Entries with a sequence number above `since`, oldest first.
  since (since = 0) {
    return this.entries.filter((entry) => entry.seq > since)
  }
}
