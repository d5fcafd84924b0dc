// What a terminal sends, fed through the session's exchange (server/exchange.h) as the
// session's answer wait does: a frame is written, chunks are received until the deadline,
// the first chunk ever is the identity, a whole status answer is decoded (server/status.h)
// and reported as JSON.
//
// The input is a list of chunks, each a control byte, a length byte and the chunk:
//   control 0xFF    the connection fails (Close); the next chunk is an identity again
//   bits 0-5        when the chunk comes, after its receive began, in 1/32 answer waits:
//                   past the deadline the receive times out and the chunk comes in a
//                   later exchange
//   bit 6           where the chunk completes an answer, its CRC bytes are made to match
//   bit 7           the length byte counts 16-byte blocks
//   length byte n   n + 1 bytes, or (n + 1) * 16 with bit 7 (at most 4096, one receive);
//                   fewer where the input ends
// Checked against a model of the rules: every step, what each identity and answer holds,
// what is held between exchanges (never a whole answer's worth); the printed identity
// has no control byte and reads back to the identity; the CRC check agrees with a
// bitwise CRC; each decoded field is its register's value, each gate flag 0, its bit or
// 1 as the level registers say, and the report's JSON is those values in field order.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "fuzz/check.h"
#include "server/client.h"  // ClientTimings
#include "server/exchange.h"
#include "server/printable_id.h"
#include "server/registers.h"
#include "server/status.h"

namespace {

using namespace ahu::server;
using Bytes = std::vector<uint8_t>;
using Step = Exchange::Step;
using Clock = Exchange::Clock;

constexpr std::size_t kAnswerSize = 173;  // 02 03 A8, 84 registers, CRC
constexpr uint8_t kHeader[3] = {0x02, 0x03, 0xA8};
const auto kAnswerWait = ClientTimings{}.answerWait;

bool HasHeader(std::span<const uint8_t> b) {
  return b.size() >= 3 && b[0] == kHeader[0] && b[1] == kHeader[1] && b[2] == kHeader[2];
}

// CRC-16/MODBUS bit by bit, apart from the table-driven routine the decoder uses.
uint16_t BitwiseCrc(std::span<const uint8_t> bytes) {
  uint16_t crc = 0xFFFF;
  for (const uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

// The rules the exchange is to follow, kept as plainly as they can be said.
struct Model {
  bool registered = false;
  Bytes held;  // the start of an answer

  struct Expect {
    Step step;
    Bytes bytes;
  };

  // The bytes the chunk makes when appended to what is held.
  Bytes Joined(std::span<const uint8_t> chunk) const {
    Bytes all = held;
    all.insert(all.end(), chunk.begin(), chunk.end());
    return all;
  }

  Expect Received(std::span<const uint8_t> chunk) {
    if (!registered) {
      registered = true;
      return {Step::identity, Bytes(chunk.begin(), chunk.end())};
    }
    Bytes all = Joined(chunk);
    held.clear();
    if (!HasHeader(all)) return {Step::dropped, {}};
    if (all.size() < kAnswerSize) {
      held = std::move(all);
      return {Step::needMore, {}};
    }
    all.resize(kAnswerSize);
    return {Step::answer, std::move(all)};
  }

  void Close() {
    registered = false;
    held.clear();
  }
};

// Reads the log form back: \\ is a backslash, \xHH a byte; any other byte is itself.
std::optional<std::string> Unprint(const std::string& printed) {
  std::string out;
  for (std::size_t i = 0; i < printed.size(); ++i) {
    const char c = printed[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i + 1 < printed.size() && printed[i + 1] == '\\') {
      out += '\\';
      i += 1;
      continue;
    }
    if (i + 3 >= printed.size() || printed[i + 1] != 'x') return std::nullopt;
    const std::string hex = printed.substr(i + 2, 2);
    if (hex.find_first_not_of("0123456789ABCDEF") != std::string::npos) return std::nullopt;
    out += static_cast<char>(std::stoi(hex, nullptr, 16));
    i += 3;
  }
  return out;
}

void CheckIdentity(std::span<const uint8_t> chunk, const Exchange::Result& r) {
  FUZZ_REQUIRE(r.joined.empty());
  const std::string id(r.bytes.begin(), r.bytes.end());
  FUZZ_REQUIRE(id == std::string(chunk.begin(), chunk.end()));
  const std::string printed = PrintableId(id);
  for (const char c : printed) {
    const auto b = static_cast<unsigned char>(c);
    FUZZ_REQUIRE(b >= 0x20 && b != 0x7F);
  }
  FUZZ_REQUIRE(Unprint(printed) == id);
}

// Register r of a frame, big-endian behind the 3 header bytes and before the CRC; 0 where
// the frame does not reach it.
uint16_t RegisterOf(std::span<const uint8_t> frame, std::size_t r) {
  if (frame.size() < 5 || 3 + 2 * r + 1 >= frame.size() - 2) return 0;
  return static_cast<uint16_t>(frame[3 + 2 * r] << 8 | frame[3 + 2 * r + 1]);
}

// A gate's flag: 1 with a level set, else its bit as the register has it.
int64_t GateFlag(uint16_t gates, uint16_t bit, bool levelSet) {
  return levelSet ? 1 : (gates & bit);
}

// decodeStatus on any frame the session might hand it: the CRC decides, and a record
// that comes out holds the registers' values.
void CheckDecoded(std::span<const uint8_t> frame) {
  const DecodedStatus d = decodeStatus(frame);
  const bool crcOk =
      frame.size() >= 2 && BitwiseCrc(frame.first(frame.size() - 2)) ==
                               (frame[frame.size() - 2] | frame[frame.size() - 1] << 8);
  FUZZ_REQUIRE(!d.err == crcOk);
  const ahu::schema::StatusResponse& s = d.status;
  const std::pair<const char*, int64_t> fields[] = {
      {"power", s.Power},
      {"mode", s.Mode},
      {"new_fan", s.NewFan},
      {"fan_speed", s.FanSpeed},
      {"set_temp", s.SetTemp},
      {"temperature", s.Temperature},
      {"humidity", s.Humidity},
      {"air_quality", s.AirQuality},
      {"co2", s.CO2},
      {"fan_gate_one", s.FanGateOne},
      {"fan_gate_two", s.FanGateTwo},
      {"fan_gate_three", s.FanGateThree},
      {"fan_gate_four", s.FanGateFour},
      {"fan_gate_five", s.FanGateFive},
      {"fan_gate_one_level", s.FanGateOneLevel},
      {"fan_gate_two_level", s.FanGateTwoLevel},
      {"fan_gate_three_level", s.FanGateThreeLevel},
      {"fan_gate_four_level", s.FanGateFourLevel},
      {"fan_gate_five_level", s.FanGateFiveLevel},
  };
  if (!crcOk) {  // an all-zero record
    for (const auto& field : fields) FUZZ_REQUIRE(field.second == 0);
    return;
  }
  auto reg = [&](uint16_t r) { return RegisterOf(frame, r); };
  FUZZ_REQUIRE(s.Power == reg(reg::kPower));
  FUZZ_REQUIRE(s.Mode == reg(reg::kMode));
  FUZZ_REQUIRE(s.NewFan == reg(reg::kNewFan));
  FUZZ_REQUIRE(s.FanSpeed == reg(reg::kFanSpeed));
  FUZZ_REQUIRE(s.SetTemp == reg(reg::kSetTemp));
  FUZZ_REQUIRE(s.Temperature == reg(reg::kTemperature));
  FUZZ_REQUIRE(s.Humidity == reg(reg::kHumidity));
  FUZZ_REQUIRE(s.AirQuality == reg(reg::kAirQuality));
  FUZZ_REQUIRE(s.CO2 == reg(reg::kCO2));
  FUZZ_REQUIRE(s.FanGateOneLevel == reg(reg::kFanGateOneLevel));
  FUZZ_REQUIRE(s.FanGateTwoLevel == 0);
  FUZZ_REQUIRE(s.FanGateThreeLevel == reg(reg::kFanGateThreeLevel));
  FUZZ_REQUIRE(s.FanGateFourLevel == reg(reg::kFanGateFourLevel));
  FUZZ_REQUIRE(s.FanGateFiveLevel == reg(reg::kFanGateFiveLevel));
  const uint16_t gates = reg(reg::kValvesAndGates);
  const bool levelOne = reg(reg::kFanGateOneLevel) != 0;
  FUZZ_REQUIRE(s.FanGateOne == GateFlag(gates, 0x80, levelOne));
  FUZZ_REQUIRE(s.FanGateTwo == GateFlag(gates, 0x40, levelOne));
  FUZZ_REQUIRE(s.FanGateThree == GateFlag(gates, 0x20, reg(reg::kFanGateThreeLevel) != 0));
  FUZZ_REQUIRE(s.FanGateFour == GateFlag(gates, 0x10, reg(reg::kFanGateFourLevel) != 0));
  FUZZ_REQUIRE(s.FanGateFive == GateFlag(gates, 0x08, reg(reg::kFanGateFiveLevel) != 0));

  // The report: every field under its key, in field order, as a plain number.
  std::string expected = "{";
  for (const auto& [key, value] : fields) {
    if (expected.size() > 1) expected += ',';
    expected += '"' + std::string(key) + "\":" + std::to_string(value);
  }
  expected += '}';
  FUZZ_REQUIRE(ahu::json::ToString(s) == expected);
}

bool Within(std::span<const uint8_t> inner, std::span<const uint8_t> outer) {
  return !outer.empty() && inner.data() >= outer.data() &&
         inner.data() + inner.size() <= outer.data() + outer.size();
}

// The chunks as the terminal sends them, read from the input.
class Terminal {
 public:
  struct Chunk {
    bool close = false;
    Clock::duration delay{};
    bool fixCrc = false;
    Bytes bytes;
  };

  Terminal(const uint8_t* data, std::size_t size) : in_(data, size) {}

  std::optional<Chunk> Next() {
    if (at_ >= in_.size()) return std::nullopt;
    const uint8_t control = in_[at_++];
    Chunk c;
    if (control == 0xFF) {
      c.close = true;
      return c;
    }
    c.delay = kAnswerWait * (control & 0x3F) / 32;
    c.fixCrc = (control & 0x40) != 0;
    const std::size_t n = at_ < in_.size() ? in_[at_++] + 1u : 1u;
    const std::size_t length = (control & 0x80) != 0 ? n * 16 : n;
    const std::size_t take = std::min(length, in_.size() - at_);
    if (take == 0) return std::nullopt;  // a receive brings at least one byte
    c.bytes.assign(in_.begin() + at_, in_.begin() + at_ + take);
    at_ += take;
    return c;
  }

 private:
  std::span<const uint8_t> in_;
  std::size_t at_ = 0;
};

// Where the chunk completes an answer, writes the CRC of the answer's bytes into it.
void FixCrc(const Model& model, Bytes& chunk) {
  if (!model.registered) return;
  Bytes all = model.Joined(chunk);
  if (!HasHeader(all) || all.size() < kAnswerSize) return;
  const uint16_t crc = BitwiseCrc(std::span(all).first(kAnswerSize - 2));
  const uint8_t crcBytes[2] = {static_cast<uint8_t>(crc & 0xFF), static_cast<uint8_t>(crc >> 8)};
  for (std::size_t i = 0; i < 2; ++i) {
    const std::size_t pos = kAnswerSize - 2 + i;
    if (pos >= model.held.size()) chunk[pos - model.held.size()] = crcBytes[i];
  }
}

// One receive's chunk through the exchange, checked against the model. Returns the step.
Step Receive(Exchange& exchange, Model& model, Bytes& chunk, bool fixCrc) {
  if (fixCrc) FixCrc(model, chunk);
  const bool wasRegistered = exchange.Registered();
  FUZZ_REQUIRE(wasRegistered == model.registered);
  const Model::Expect expect = model.Received(chunk);
  const Exchange::Result r = exchange.Received(chunk);

  FUZZ_REQUIRE(r.step == expect.step);
  FUZZ_REQUIRE(Bytes(r.bytes.begin(), r.bytes.end()) == expect.bytes);
  FUZZ_REQUIRE(exchange.Registered());
  const std::span<const uint8_t> held = exchange.Held();
  FUZZ_REQUIRE(Bytes(held.begin(), held.end()) == model.held);
  FUZZ_REQUIRE(held.size() < kAnswerSize);
  FUZZ_REQUIRE(held.empty() == (r.step != Step::needMore));
  switch (r.step) {
    case Step::identity:
      FUZZ_REQUIRE(!wasRegistered);
      CheckIdentity(chunk, r);
      break;
    case Step::answer:
      FUZZ_REQUIRE(r.bytes.size() == kAnswerSize && HasHeader(r.bytes));
      FUZZ_REQUIRE(Within(r.bytes, chunk) || Within(r.bytes, r.joined));
      CheckDecoded(r.bytes);
      break;
    case Step::dropped:
    case Step::needMore:
      FUZZ_REQUIRE(r.bytes.empty());
      break;
    case Step::receive:
    case Step::timedOut:
      FUZZ_REQUIRE(!"a receive's step");
  }
  return r.step;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Terminal terminal(data, size);
  Exchange exchange;
  Model model;
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  FUZZ_REQUIRE(exchange.Next(now) == Step::timedOut);  // nothing written yet

  std::optional<Terminal::Chunk> pending;  // read, not yet received
  Clock::time_point arrival{};             // when its bytes reach the session
  for (;;) {
    // A frame is written: the session's answer wait.
    const Clock::time_point deadline = now + kAnswerWait;
    exchange.Begin(deadline);
    FUZZ_REQUIRE(exchange.Deadline() == deadline);
    for (;;) {
      const Step next = exchange.Next(now);
      FUZZ_REQUIRE(next == (now >= deadline ? Step::timedOut : Step::receive));
      if (next == Step::timedOut) break;
      if (!pending) {
        pending = terminal.Next();
        if (!pending) return 0;
        arrival = now + pending->delay;  // the receive that reads it began now
      }
      if (pending->close) {  // a receive error: the session closes the connection
        exchange.Close();
        model.Close();
        FUZZ_REQUIRE(!exchange.Registered() && exchange.Held().empty());
        pending.reset();
        break;
      }
      if (arrival >= deadline) {  // the receive times out; the bytes wait in the socket
        now = deadline;
        FUZZ_REQUIRE(exchange.Next(now) == Step::timedOut);
        break;
      }
      now = std::max(now, arrival);
      CheckDecoded(pending->bytes);  // the decoder on bytes that are no answer, too
      const Step step = Receive(exchange, model, pending->bytes, pending->fixCrc);
      pending.reset();
      if (step != Step::identity) break;  // the identity does not end the wait
    }
  }
}
