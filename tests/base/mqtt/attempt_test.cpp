// The decisions of one connection attempt, without I/O: the CONNECT that goes out with
// which version and credentials, what each answer of the broker means, and the single
// fallback to MQTT 3.1. Each case feeds events to the machine and names the actions it
// returns; the CONNECT packets are read back with the tests' own parser.
#include "base/mqtt/attempt.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "tests/support/mqtt/frames.h"

namespace ahu::mqtt {
namespace {

using codec::Version;

// An event for the machine.
struct Event {
  // Which fields count depends on the kind: Credentials, NotOpened and NoAnswer carry text,
  // Connack carries code, and Begin and OtherPacket carry neither.
  enum class Kind { Begin, Credentials, NotOpened, Connack, OtherPacket, NoAnswer } kind;
  std::string text;  // the credentials' password, or the transport's error text
  uint8_t code = 0;  // a CONNACK's return code
};

// These helpers let a table row read as a sequence of events; each fills in just the fields its
// kind uses.
Event Begin() { return {Event::Kind::Begin, ""}; }
Event Creds(std::string password) { return {Event::Kind::Credentials, std::move(password)}; }
Event NotOpened(std::string error) { return {Event::Kind::NotOpened, std::move(error)}; }
Event Connack(uint8_t code) { return {Event::Kind::Connack, "", code}; }
Event Pingresp() { return {Event::Kind::OtherPacket, ""}; }
Event NoAnswer(std::string error) { return {Event::Kind::NoAnswer, std::move(error)}; }

// An action as text: "ask", "connect MQTT/4 id=ff user=ff pass=0a1b keepalive=30 clean",
// "up 3", "fail <error>".
std::string Describe(const Attempt::Action& action) {
  // Every action becomes one string, so a table row can state the expected action literally and a
  // failed comparison shows both sides in readable form.
  if (std::holds_alternative<Attempt::AskCredentials>(action)) return "ask";
  if (const auto* up = std::get_if<Attempt::Up>(&action)) {
    // The cast is needed because fmt does not format a scoped enum by itself. The number is the
    // protocol level: 4 for V311, 3 for V31.
    return fmt::format("up {}", static_cast<int>(up->version));
  }
  if (const auto* fail = std::get_if<Attempt::Fail>(&action)) return "fail " + fail->error;
  // Connect is the one alternative left here. Should Action gain another, std::get would throw, so
  // a new action needs its own branch above.
  const auto& connect = std::get<Attempt::Connect>(action);
  testing::FrameReader reader;
  reader.Feed(connect.packet);
  const auto frame = reader.Next();
  const auto info = frame ? testing::ParseConnect(*frame) : std::nullopt;
  // The second Next() must find nothing: a packet with another whole frame behind it is reported
  // here instead of passing as a good CONNECT.
  if (!info || reader.Next()) return "connect <not one CONNECT packet>";
  // The version named in the action and the level byte in its packet are two separate values. They
  // must agree, since the expected text below shows the level from the packet alone.
  if (info->level != static_cast<int>(connect.version)) return "connect <version differs>";
  return fmt::format("connect {}/{} id={} user={} pass={} keepalive={}{}", info->protocolName,
                     info->level, info->clientId, info->username.value_or("<none>"),
                     info->password.value_or("<none>"), info->keepAlive,
                     info->cleanSession() ? " clean" : "");
}

struct AttemptCase {
  std::string name;
  // Empty means that no version has been accepted yet: the attempt starts with level 4 and may
  // still fall back to 3.
  std::optional<Version> accepted;                   // by the broker earlier in the session
  // All steps of a case go to the same Attempt, so their order matters.
  std::vector<std::pair<Event, std::string>> steps;  // each event and the action it gives
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const AttemptCase& c, std::ostream* os) { *os << c.name; }

// These strings must stay above kAttemptCases: the table copies them during dynamic
// initialization, which runs in order of definition within a file. The id, user and keep-alive
// match the values fixed in the test body.
const std::string kConnect4 = "connect MQTT/4 id=ff user=ff pass=0a1b keepalive=30 clean";
const std::string kConnect3 = "connect MQIsdp/3 id=ff user=ff pass=0a1b keepalive=30 clean";
const std::string kNotAuthorized = "fail connection refused: not authorized";

// Take the case with two refusals: Connack(2) on level 4 gives kConnect3 directly, without a
// second "ask", and Connack(5) on level 3 then fails with the text for 5, not for 2.
const AttemptCase kAttemptCases[] = {
    {"AcceptedAtOnce",
     std::nullopt,
     {{Begin(), "ask"}, {Creds("0a1b"), kConnect4}, {Connack(0), "up 4"}}},
    {"AnEmptyPasswordIsLeftOut",
     std::nullopt,
     {{Begin(), "ask"},
      {Creds(""), "connect MQTT/4 id=ff user=ff pass=<none> keepalive=30 clean"},
      {Connack(0), "up 4"}}},
    {"RefusedThenAcceptedAsMqtt31WithTheSameCredentials",
     std::nullopt,
     {{Begin(), "ask"}, {Creds("0a1b"), kConnect4}, {Connack(1), kConnect3}, {Connack(0), "up 3"}}},
    {"RefusedOnBothVersionsFailsWithTheLastRefusal",
     std::nullopt,
     {{Begin(), "ask"},
      {Creds("0a1b"), kConnect4},
      {Connack(2), kConnect3},
      {Connack(5), kNotAuthorized}}},
    {"NoConnackIsOffered31Too",
     std::nullopt,
     {{Begin(), "ask"},
      {Creds("0a1b"), kConnect4},
      {NoAnswer("no CONNACK within 10000 ms"), kConnect3},
      {NoAnswer("connection closed by the broker"), "fail connection closed by the broker"}}},
    {"AnotherPacketInsteadOfConnack",
     std::nullopt,
     {{Begin(), "ask"},
      {Creds("0a1b"), kConnect4},
      {Pingresp(), kConnect3},
      {Pingresp(), "fail expected CONNACK, got another packet"}}},
    // Without a network connection nothing went out: no fallback.
    {"NotOpenedEndsTheAttempt",
     std::nullopt,
     {{Begin(), "ask"},
      {Creds("0a1b"), kConnect4},
      {NotOpened("connect h:1: Connection refused"), "fail connect h:1: Connection refused"}}},
    {"FallbackNotOpenedEndsTheAttempt",
     std::nullopt,
     {{Begin(), "ask"},
      {Creds("0a1b"), kConnect4},
      {Connack(3), kConnect3},
      {NotOpened("connect h:1: timed out after 30000 ms"),
       "fail connect h:1: timed out after 30000 ms"}}},
    // Once a version was accepted, every attempt uses it, and nothing falls back.
    {"Accepted31IsUsedAgain",
     Version::V31,
     {{Begin(), "ask"}, {Creds("0a1b"), kConnect3}, {Connack(0), "up 3"}}},
    {"Accepted31RefusedFails",
     Version::V31,
     {{Begin(), "ask"}, {Creds("0a1b"), kConnect3}, {Connack(5), kNotAuthorized}}},
    {"Accepted311RefusedFails",
     Version::V311,
     {{Begin(), "ask"},
      {Creds("0a1b"), kConnect4},
      {Connack(4), "fail connection refused: bad user name or password"}}},
    {"Accepted311WithoutAnswerFails",
     Version::V311,
     {{Begin(), "ask"},
      {Creds("0a1b"), kConnect4},
      {NoAnswer("no CONNACK within 10000 ms"), "fail no CONNACK within 10000 ms"}}},
};

class AttemptTable : public ::testing::TestWithParam<AttemptCase> {};

TEST_P(AttemptTable, ActionsFollowFromTheEvents) {
  const AttemptCase& c = GetParam();
  Attempt attempt("ff", 30, c.accepted);
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Event& e = c.steps[i].first;
    // Default construction holds the variant's first alternative; the switch handles every Kind,
    // so each step overwrites it.
    Attempt::Action action;
    switch (e.kind) {
      case Event::Kind::Begin:
        action = attempt.Begin();
        break;
      case Event::Kind::Credentials:
        action = attempt.Credentials({"ff", e.text});
        break;
      case Event::Kind::NotOpened:
        action = attempt.NotOpened(e.text);
        break;
      case Event::Kind::Connack:
        action = attempt.Answer(codec::Connack{.sessionPresent = false, .returnCode = e.code});
        break;
      case Event::Kind::OtherPacket:
        action = attempt.Answer(codec::Pingresp{});
        break;
      case Event::Kind::NoAnswer:
        action = attempt.NoAnswer(e.text);
        break;
    }
    // EXPECT lets the later steps run after a mismatch; the step number counts from 0.
    EXPECT_EQ(Describe(action), c.steps[i].second) << "step " << i;
  }
}

// The names become part of the test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, AttemptTable, ::testing::ValuesIn(kAttemptCases),
                         [](const auto& info) { return info.param.name; });

TEST(RefusalText, NamesEachReturnCode) {
  // Codes 1 to 5 have their own wording. 6 is the first without one and 255 the largest a byte
  // holds; both fall back to the number.
  const std::pair<uint8_t, std::string> cases[] = {
      {1, "connection refused: unacceptable protocol version"},
      {2, "connection refused: identifier rejected"},
      {3, "connection refused: server unavailable"},
      {4, "connection refused: bad user name or password"},
      {5, "connection refused: not authorized"},
      {6, "connection refused: return code 6"},
      {255, "connection refused: return code 255"},
  };
  // Without the int cast, a uint8_t would be streamed as a character.
  for (const auto& [code, text] : cases) EXPECT_EQ(RefusalText(code), text) << int(code);
}

}  // namespace
}  // namespace ahu::mqtt
