// Asio's TLS implementation, compiled once (ASIO_SEPARATE_COMPILATION), for every module
// that speaks TLS (the MQTT client's transport, the status endpoint).
#include <asio/ssl/impl/src.hpp>
