#pragma once
// One connection attempt as data: what the broker is sent on which network connection,
// with which credentials, what its answer means and when the attempt is over. No I/O:
// the connect loop (connect.cpp) carries out each action on a transport that only
// carries bytes, and tells the machine what came of it.
//
//  - Every attempt begins by asking for credentials; the 3.1 fallback reuses them.
//  - The CONNECT goes out with the version a broker accepted before, once one has; until
//    then with MQTT 3.1.1 first. A 3.1.1 CONNECT that the broker does not accept (a
//    refusal code, another packet, or no valid CONNACK) on a network connection that was
//    made is offered once more as MQTT 3.1 ("MQIsdp", level 3) on a new connection.
//  - A CONNACK with return code 0 brings the session up; anything else ends the attempt
//    with a text that says why ("connection refused: not authorized", or the transport's).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/mqtt/client.h"
#include "base/mqtt/codec.h"

namespace ahu::mqtt {

// "connection refused: ..." for a CONNACK return code other than 0.
std::string RefusalText(uint8_t code);

class Attempt {
 public:
  // What the connect loop does next.
  struct AskCredentials {};  // await the credentials provider, then Credentials()
  struct Connect {           // open a new network connection, write `packet`, read one packet
    codec::Version version;
    std::string packet;  // the whole CONNECT
  };
  struct Up {  // the session is up on the connection opened last
    codec::Version version;
  };
  struct Fail {  // the attempt is over: the connection opened last is closed
    std::string error;
  };
  using Action = std::variant<AskCredentials, Connect, Up, Fail>;

  // `keepAliveSeconds` as CONNECT carries it; `accepted`, the version a broker has
  // accepted before in this session, if any.
  Attempt(std::string clientId, uint16_t keepAliveSeconds, std::optional<codec::Version> accepted)
      : clientId_(std::move(clientId)), keepAlive_(keepAliveSeconds), accepted_(accepted) {}

  Action Begin() { return AskCredentials{}; }
  Action Credentials(mqtt::Credentials credentials);
  // The network connection for the last Connect was not made: nothing went out.
  Action NotOpened(std::string error);
  // The first packet that came after the CONNECT.
  Action Answer(const codec::Packet& packet);
  // None came: the connection closed, broke or timed out, or what came was malformed.
  Action NoAnswer(std::string error);

 private:
  Action connect();
  Action notAccepted(std::string error);

  std::string clientId_;
  uint16_t keepAlive_;
  std::optional<codec::Version> accepted_;
  mqtt::Credentials credentials_;
  codec::Version version_ = codec::Version::V311;
};

}  // namespace ahu::mqtt
