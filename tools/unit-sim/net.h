#pragma once
// Small blocking-with-poll helpers over file descriptors; every wait also watches a
// StopSignal so that shutdown is never held up by a peer.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "base/text/address.h"
#include "stop.h"

namespace ahu::unitsim {

// A non-blocking TCP connection to host:port with TCP_NODELAY set, or -1 with the reason
// in `error` (also when the stop signal fired).
int ConnectTcp(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
               const StopSignal& stop, std::string& error);

// Writes every byte to a non-blocking descriptor, waiting for room as needed.
bool WriteAll(int fd, std::span<const uint8_t> bytes, const StopSignal& stop, std::string& error);

void SetNonBlocking(int fd);

using text::JoinHostPort;

}  // namespace ahu::unitsim
