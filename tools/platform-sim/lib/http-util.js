// A small JSON router over node:http. Every answer is a JSON object
// {"code":0,"message":"ok","data":...} or {"code":N,"message":...}.
import { ApiError, BAD_REQUEST, METHOD_NOT_ALLOWED, NOT_FOUND, TOO_LARGE } from './api-error.js'

export const MAX_BODY_BYTES = 1 << 20

export function sendJson (res, status, body) {
  const text = JSON.stringify(body)
  res.writeHead(status, {
    'Content-Type': 'application/json',
    'Content-Length': Buffer.byteLength(text)
  })
  res.end(text)
}

export function ok (data) {
  return { code: 0, message: 'ok', data }
}

export function readBody (req, limit = MAX_BODY_BYTES) {
  return new Promise((resolve, reject) => {
    const chunks = []
    let size = 0
    // An oversized body is drained rather than cut off, so the client
    // still reads the refusal.
    req.on('data', (chunk) => {
      size += chunk.length
      if (size <= limit) chunks.push(chunk)
    })
    req.on('end', () => {
      if (size > limit) reject(new ApiError(TOO_LARGE, 'request body too large'))
      else resolve(Buffer.concat(chunks).toString('utf8'))
    })
    req.on('error', reject)
  })
}

export function parseJson (text) {
  try {
    return JSON.parse(text)
  } catch (err) {
    throw new ApiError(BAD_REQUEST, `malformed JSON: ${err.message}`)
  }
}

// routes: { 'POST /path': async ({ body, query }) => data, ... }.
// POST bodies are parsed as JSON before the handler runs.
export function createRouter (routes, log) {
  const paths = new Set(Object.keys(routes).map((key) => key.split(' ')[1]))
  return async function route (req, res) {
    try {
      // Concatenated rather than resolved, so that "//x" stays a path.
      const url = new URL(`http://localhost${req.url}`)
      const handler = routes[`${req.method} ${url.pathname}`]
      if (!handler) {
        if (paths.has(url.pathname)) throw new ApiError(METHOD_NOT_ALLOWED, 'method not allowed')
        throw new ApiError(NOT_FOUND, `no such endpoint ${url.pathname}`)
      }
      const body = req.method === 'POST' ? parseJson(await readBody(req)) : undefined
      sendJson(res, 200, ok(await handler({ body, query: url.searchParams })))
    } catch (err) {
      if (err instanceof ApiError) {
        log(`${req.method} ${req.url} refused: ${err.code} ${err.message}`)
        sendJson(res, err.code, { code: err.code, message: err.message })
        return
      }
      log(`internal error on ${req.method} ${req.url}: ${err.stack}`)
      sendJson(res, 500, { code: 500, message: 'internal error' })
    }
  }
}
