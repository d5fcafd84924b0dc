// A refusal that the HTTP layer turns into {"code":N,"message":...}.
// The code doubles as the HTTP status, so curl users see 4xx as well.
export class ApiError extends Error {
  constructor (code, message) {
    super(message)
    this.code = code
  }
}

export const BAD_REQUEST = 400
export const WRONG_SECRET = 401
export const FORBIDDEN = 403
export const NOT_FOUND = 404
export const METHOD_NOT_ALLOWED = 405
export const CONFLICT = 409
export const TOO_LARGE = 413
