#pragma once
// The gateway's io-thread state: the close signal and the command queue.
// Internal to nimbra-sdk/v2; reached through Gateway::session().
#include <asio/io_context.hpp>

#include "base/async/channel.h"
#include "base/async/event.h"
#include "nimbra-sdk/protocal/protocal.h"
#include "nimbra-sdk/v2/gateway.h"

namespace nimbra::v2 {

struct Gateway::Session {
  explicit Session(asio::io_context& io) : commandQueue(io, 0) {}

  // Fired by Close; Connect waits on it, then disconnects.
  ahu::async::OneShotEvent closeSignal;
  // Unbuffered: an offer completes only when someone takes the envelope. Nothing in the
  // SDK takes them, so every offer ends at its deadline.
  ahu::async::Channel<protocal::CloudSend> commandQueue;
  // Connect runs once per gateway: the MQTT client is written once, before any connection.
  bool connectStarted = false;
};

}  // namespace nimbra::v2
