// Asio's TLS implementation, compiled once (ASIO_SEPARATE_COMPILATION). This module is the
// only user of asio::ssl; if another one ever needs it, move this file to base/async.
#include <asio/ssl/impl/src.hpp>
