/*
 * Turns each outcome of a connection attempt into the next action for the caller to carry out.
 * Credentials() stores the login and picks the version that connect() encodes, so it has to come
 * before any answer. Answer() and NoAnswer() share notAccepted(), which chooses between a second
 * CONNECT and failure.
 */
#include "base/mqtt/attempt.h"

#include <fmt/format.h>

namespace ahu::mqtt {

std::string RefusalText(uint8_t code) {
  switch (code) {
    case 1:
      return "connection refused: unacceptable protocol version";
    case 2:
      return "connection refused: identifier rejected";
    case 3:
      return "connection refused: server unavailable";
    case 4:
      return "connection refused: bad user name or password";
    case 5:
      return "connection refused: not authorized";
    default:
      return fmt::format("connection refused: return code {}", code);
  }
}

Attempt::Action Attempt::Credentials(mqtt::Credentials credentials) {
  credentials_ = std::move(credentials);
  version_ = accepted_.value_or(codec::Version::V311);
  return connect();
}

Attempt::Action Attempt::connect() {
  Connect c{.version = version_, .packet = {}};
  codec::AppendConnect(c.packet, {.version = version_,
                                  .clientId = clientId_,
                                  .username = credentials_.username,
                                  .password = credentials_.password,
                                  .keepAliveSeconds = keepAlive_,
                                  .cleanSession = true});
  return c;
}

// Bypasses notAccepted(): no broker saw the offered version, so there is no reason to try 3.1.
Attempt::Action Attempt::NotOpened(std::string error) { return Fail{std::move(error)}; }

Attempt::Action Attempt::Answer(const codec::Packet& packet) {
  const auto* connack = std::get_if<codec::Connack>(&packet);
  if (!connack) return notAccepted("expected CONNACK, got another packet");
  if (connack->returnCode != 0) return notAccepted(RefusalText(connack->returnCode));
  accepted_ = version_;
  return Up{version_};
}

Attempt::Action Attempt::NoAnswer(std::string error) { return notAccepted(std::move(error)); }

Attempt::Action Attempt::notAccepted(std::string error) {
  // Nothing accepted yet: a broker that does not take 3.1.1 is offered 3.1, once.
  if (!accepted_ && version_ == codec::Version::V311) {
    // Leaving V311 before connect() limits the fallback to one, since the next refusal fails the
    // test above. The first error is dropped: code 1, then code 5, ends as "connection refused:
    // not authorized".
    version_ = codec::Version::V31;
    return connect();
  }
  return Fail{std::move(error)};
}

}  // namespace ahu::mqtt
