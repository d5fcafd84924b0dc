// A whole device session on a script of what the terminal and the rest of the gateway do:
// the session machine (server/exchange.h) driven as the session drives it, every step
// checked against a plain model of the rules, every identity and answer it gives checked
// as the session would use them (the printed identity, the status decoding).
//
// The input is a list of items; each is a control byte, a delay byte (the time since the
// item before, in 1/64 answer waits) and what the kind needs:
//   kind (control >> 5)
//   0, 1, 2  the terminal sends a chunk: a length byte n, then n + 1 bytes, or (n + 1) * 16
//            with control bit 4 (at most 4096: one receive; fewer where the input ends).
//            Kind 2: where the chunk completes an answer, its CRC bytes are made to match
//   3        a producer offers a frame: the status poll with control bit 4, else the next
//            (control & 15) bytes
//   4        a producer gives up: the offer (control & 15) of those still waiting
//   5        the close signal
//   6        the connection fails (control & 3: end of stream, reset, other; the receive
//            under way or the next one reports it), or (3) the next write fails, at its
//            deadline with control bit 2; with control bit 3 instead, the time to register
//            is over (Server.RegisterWithin), bytes waiting if a chunk has arrived unread;
//            with control bit 4, the gateway closes the session (drained, or not allowed
//            with bit 2)
//   7        an exception out of the session's work
// The session's side runs as the executor does: the poller starts 10 s after the start, the
// poll's wait runs from each ArmPoll, a write completes at once, a receive takes the first
// chunk that has arrived (one chunk a receive) or times out at its deadline.
//
// The model keeps the rules as plainly as they can be said; the machine must give the
// same actions, in the same order, with the same bytes and times, and agree on what it
// holds (registered, the held start of an answer, close signal, end, reason).
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "base/json/json.h"
#include "fuzz/check.h"
#include "server/exchange.h"
#include "server/printable_id.h"
#include "server/registers.h"
#include "server/status.h"

namespace {

using namespace ahu::server;
using Bytes = std::vector<uint8_t>;
using X = Exchange;
using Time = X::Time;
using Duration = X::Duration;

constexpr std::size_t kAnswerSize = 173;  // 02 03 A8, 84 registers, CRC
constexpr uint8_t kHeader[3] = {0x02, 0x03, 0xA8};
const X::Timings kTimings{std::chrono::milliseconds(5000), std::chrono::milliseconds(10000)};
const Bytes kPoll(kStatusPollFrame.begin(), kStatusPollFrame.end());
const Duration kPollerStart = std::chrono::seconds(10);  // after the accept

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

// ---- the checks of what the session does with an identity and an answer ----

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

void CheckIdentity(std::span<const uint8_t> chunk) {
  const std::string id(chunk.begin(), chunk.end());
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

// ---- actions, compared as plain values ----

struct Act {
  enum class Kind {
    write,
    receiveUntil,
    receiveWaiting,
    registered,
    over,
    take,
    refuse,
    armPoll,
    closed,
    loopEnded
  } kind;
  Bytes bytes;              // write: the frame; registered: the id; over: the answer
  Time at{};                // receiveUntil: the deadline; armPoll: the due time
  Duration late{};          // armPoll
  X::Outcome outcome{};     // over
  bool poll = false;        // over
  X::Failure failure{};     // over
  std::vector<int> offers;  // take, refuse: the offers' numbers
  CloseReason reason{};     // closed, loopEnded

  bool operator==(const Act&) const = default;
};

// ---- the model ----

// The rules, said plainly: a list of what waits (the poll as -1, offers by number), what
// the session is doing, and what it holds.
struct Model {
  enum class Doing { nothing, lookingForWaiting, writing, awaiting, ended };
  Doing doing = Doing::nothing;
  bool registered = false;
  bool lookedForWaiting = false;
  bool signalled = false;
  bool connectionClosed = false;
  bool pollerStarted = false;
  Time nextPollDue{};
  std::deque<int> waiting;  // -1: the poller's poll
  std::map<int, Bytes> frames;
  Bytes frame;  // being written
  bool exchangeIsPoll = false;
  Time deadline{};
  Bytes held;
  CloseReason reason = CloseReason::none;
  std::vector<Act> out;

  void emit(Act a) { out.push_back(std::move(a)); }

  void pollDue(Time now) {
    if (signalled) return;
    if (!pollerStarted) {
      pollerStarted = true;
      nextPollDue = now;
    }
    if (std::find(waiting.begin(), waiting.end(), -1) == waiting.end()) waiting.push_back(-1);
    next(now);
  }
  void offered(int id, Bytes f, Time now) {
    if (signalled) {
      emit({Act::Kind::refuse, {}, {}, {}, {}, false, {}, {id}, {}});
      return;
    }
    frames[id] = std::move(f);
    waiting.push_back(id);
    next(now);
  }
  void withdrawn(int id) {
    auto it = std::find(waiting.begin(), waiting.end(), id);
    if (it != waiting.end()) waiting.erase(it);
  }
  // Step 1 of the loop: when it is free, the close signal ends it, else the first offer
  // goes out (the bytes waiting looked for first, once, before any write of an
  // unregistered session).
  void next(Time now) {
    if (doing != Doing::nothing) return;
    if (signalled) {
      end();
      return;
    }
    if (waiting.empty()) return;
    const int first = waiting.front();
    waiting.pop_front();
    if (first == -1) {
      emit({Act::Kind::armPoll,
            {},
            now + kTimings.pollInterval,
            now - nextPollDue,
            {},
            false,
            {},
            {},
            {}});
      nextPollDue = now + kTimings.pollInterval;
      frame = kPoll;
      exchangeIsPoll = true;
    } else {
      emit({Act::Kind::take, {}, {}, {}, {}, false, {}, {first}, {}});
      frame = frames[first];
      exchangeIsPoll = frame == kPoll;
    }
    if (!registered && !lookedForWaiting) {
      lookedForWaiting = true;
      doing = Doing::lookingForWaiting;
      emit({Act::Kind::receiveWaiting, {}, {}, {}, {}, false, {}, {}, {}});
      return;
    }
    write();
  }
  void write() {
    doing = Doing::writing;
    emit({Act::Kind::write, frame, {}, {}, {}, false, {}, {}, {}});
  }
  void nothingWaiting() {
    if (doing == Doing::lookingForWaiting) write();
  }
  void written(X::Failure failure, Time now) {
    if (doing != Doing::writing) return;
    if (failure != X::Failure::none) {
      finish(X::Outcome::writeFailed, {}, failure, now);
      return;
    }
    deadline = now + kTimings.answerWait;
    await(now);
  }
  void await(Time now) {
    if (signalled) {
      finish(X::Outcome::sessionClosed, {}, X::Failure::none, now);
    } else if (now >= deadline) {
      finish(X::Outcome::timedOut, {}, X::Failure::none, now);
    } else {
      doing = Doing::awaiting;
      emit({Act::Kind::receiveUntil, {}, deadline, {}, {}, false, {}, {}, {}});
    }
  }
  void received(const Bytes& bytes, X::Failure failure, Time now) {
    if (doing == Doing::lookingForWaiting) {
      if (failure == X::Failure::none) identity(bytes);
      write();
      return;
    }
    if (doing != Doing::awaiting) return;
    if (failure == X::Failure::timedOut) {
      finish(X::Outcome::timedOut, {}, X::Failure::none, now);
    } else if (failure != X::Failure::none) {
      finish(X::Outcome::receiveFailed, {}, failure, now);
    } else if (!registered) {
      identity(bytes);
      await(now);
    } else {
      Bytes all = held;
      all.insert(all.end(), bytes.begin(), bytes.end());
      held.clear();
      if (!HasHeader(all)) {
        finish(X::Outcome::dropped, {}, X::Failure::none, now);
      } else if (all.size() < kAnswerSize) {
        held = all;
        finish(X::Outcome::incomplete, {}, X::Failure::none, now);
      } else {
        all.resize(kAnswerSize);
        finish(X::Outcome::answer, all, X::Failure::none, now);
      }
    }
  }
  void identity(const Bytes& bytes) {
    registered = true;
    emit({Act::Kind::registered, bytes, {}, {}, {}, false, {}, {}, {}});
  }
  void finish(X::Outcome outcome, Bytes answer, X::Failure failure, Time now) {
    emit({Act::Kind::over, std::move(answer), {}, {}, outcome, exchangeIsPoll, failure, {}, {}});
    exchangeIsPoll = false;
    doing = Doing::nothing;
    if (outcome == X::Outcome::writeFailed) {
      close(failure == X::Failure::timedOut ? CloseReason::writeDeadline
                                            : CloseReason::writeFailure);
    }
    if (outcome == X::Outcome::receiveFailed) {
      close(failure == X::Failure::endOfStream ? CloseReason::endOfStream
            : failure == X::Failure::reset     ? CloseReason::connectionReset
                                               : CloseReason::readError);
    }
    frame.clear();
    next(now);
  }
  // Not registered by now, with nothing waiting that could be the packet: closed.
  void registerDue(bool bytesWaiting, Time now) {
    if (registered || bytesWaiting || doing == Doing::lookingForWaiting) return;
    closeAsked(CloseReason::notRegistered, now);
  }
  // The gateway closes the session: as an ordinary close, the exchange in progress ends.
  void closeAsked(CloseReason why, Time now) {
    if (connectionClosed || doing == Doing::ended) return;
    if (doing == Doing::writing || doing == Doing::awaiting) {
      emit({Act::Kind::over,
            {},
            {},
            {},
            X::Outcome::sessionClosed,
            exchangeIsPoll,
            X::Failure::none,
            {},
            {}});
    }
    exchangeIsPoll = false;
    close(why);
    doing = Doing::nothing;
    next(now);
  }
  void closeSignal() {
    if (signalled) return;
    signal();
    if (doing == Doing::nothing) end();
  }
  void fault(bool ioSkipped) {
    if (doing == Doing::ended) return;
    if (doing == Doing::awaiting || (doing == Doing::writing && !ioSkipped)) {
      emit({Act::Kind::over,
            {},
            {},
            {},
            X::Outcome::fault,
            exchangeIsPoll,
            X::Failure::none,
            {},
            {}});
    }
    exchangeIsPoll = false;
    close(CloseReason::exception);
    end();
  }
  void close(CloseReason why) {
    if (connectionClosed) return;
    connectionClosed = true;
    reason = why;
    registered = false;
    held.clear();
    emit({Act::Kind::closed, {}, {}, {}, {}, false, {}, {}, why});
    signal();
  }
  void signal() {
    if (signalled) return;
    signalled = true;
    std::vector<int> refused;
    for (const int w : waiting)
      if (w != -1) refused.push_back(w);
    waiting.clear();
    if (!refused.empty()) emit({Act::Kind::refuse, {}, {}, {}, {}, false, {}, refused, {}});
  }
  void end() {
    doing = Doing::ended;
    if (reason == CloseReason::none) reason = CloseReason::closeSignal;
    emit({Act::Kind::loopEnded, {}, {}, {}, {}, false, {}, {}, reason});
  }
};

// ---- the script ----

struct Item {
  int kind = 0;
  uint8_t control = 0;
  Duration delay{};
  Bytes bytes;  // a chunk, or an offer's frame
};

class Script {
 public:
  Script(const uint8_t* data, std::size_t size) : in_(data, size) {}

  std::optional<Item> Next() {
    if (at_ >= in_.size()) return std::nullopt;
    Item item;
    item.control = in_[at_++];
    item.kind = item.control >> 5;
    const uint8_t delay = at_ < in_.size() ? in_[at_++] : 0;
    item.delay = kTimings.answerWait * delay / 64;
    if (item.kind <= 2) {
      const std::size_t n = at_ < in_.size() ? in_[at_++] + 1u : 1u;
      const std::size_t length = (item.control & 0x10) != 0 ? n * 16 : n;
      const std::size_t take = std::min(length, in_.size() - at_);
      if (take == 0) return std::nullopt;  // a chunk brings at least one byte
      item.bytes.assign(in_.begin() + at_, in_.begin() + at_ + take);
      at_ += take;
    } else if (item.kind == 3) {
      if ((item.control & 0x10) != 0) {
        item.bytes = kPoll;
      } else {
        const std::size_t take = std::min<std::size_t>(item.control & 0x0F, in_.size() - at_);
        item.bytes.assign(in_.begin() + at_, in_.begin() + at_ + take);
        at_ += take;
      }
    }
    return item;
  }

 private:
  std::span<const uint8_t> in_;
  std::size_t at_ = 0;
};

// ---- the session's side, as the executor runs it ----

class Run {
 public:
  explicit Run(const uint8_t* data, std::size_t size) : script_(data, size) {}

  void Go() {
    now_ = Time{} + std::chrono::hours(1);
    pollAt_ = now_ + kPollerStart;  // the poller starts as the device server starts it
    scriptAt_ = now_;
    pending_ = script_.Next();
    if (pending_) scriptAt_ += pending_->delay;
    for (;;) {
      settleIo();
      if (!pending_) return;  // the script is over
      // What comes first: a receive's end, the poll's time, or the script's next item.
      std::optional<Time> receiveEnd;
      if (io_ == Io::receive) {
        if (broken_) {
          receiveEnd = now_;
        } else {
          receiveEnd = deadline_;
          if (!socket_.empty())
            receiveEnd = std::min(*receiveEnd, std::max(now_, socket_.front().at));
        }
      }
      // At the same moment the script goes first: bytes that come at the deadline win.
      if (receiveEnd && *receiveEnd < scriptAt_ && (!pollAt_ || *receiveEnd <= *pollAt_)) {
        now_ = std::max(now_, *receiveEnd);
        endReceive();
      } else if (pollAt_ && *pollAt_ <= scriptAt_) {
        now_ = std::max(now_, *pollAt_);
        pollAt_.reset();
        feed(X::PollDue{});
      } else {
        now_ = std::max(now_, scriptAt_);
        apply(*pending_);
        pending_ = script_.Next();
        if (pending_) scriptAt_ += pending_->delay;
      }
    }
  }

 private:
  enum class Io { none, write, receive, receiveWaiting };
  struct Sent {
    Time at;
    Bytes bytes;
    bool fixCrc;
  };

  // One input to the machine and the model; the actions must agree.
  void feed(const X::Input& input) {
    model_.out.clear();  // the model first: the machine moves a frame it takes out of its offer
    std::visit([&](const auto& in) { onModel(in); }, input);
    X::Actions actions;
    machine_.Handle(input, now_, actions);
    std::vector<Act> got;
    for (const X::Action& a : actions) got.push_back(toAct(a));
    FUZZ_REQUIRE(got == model_.out);
    for (const X::Action& a : actions) carryOut(a);
    FUZZ_REQUIRE(machine_.IsRegistered() == model_.registered);
    const auto held = machine_.Held();
    FUZZ_REQUIRE(Bytes(held.begin(), held.end()) == model_.held);
    FUZZ_REQUIRE(held.size() < kAnswerSize);
    FUZZ_REQUIRE(machine_.CloseFired() == model_.signalled);
    FUZZ_REQUIRE(machine_.HasEnded() == (model_.doing == Model::Doing::ended));
    FUZZ_REQUIRE(machine_.Reason() == model_.reason);
  }

  void onModel(const X::PollDue&) { model_.pollDue(now_); }
  void onModel(const X::Offered& in) { model_.offered(numberOf(in.offer), in.offer->frame, now_); }
  void onModel(const X::Withdrawn& in) { model_.withdrawn(numberOf(in.offer)); }
  void onModel(const X::Written& in) { model_.written(in.failure, now_); }
  void onModel(const X::Received& in) {
    model_.received(Bytes(in.bytes.begin(), in.bytes.end()), in.failure, now_);
  }
  void onModel(const X::NothingWaiting&) { model_.nothingWaiting(); }
  void onModel(const X::CloseSignal&) { model_.closeSignal(); }
  void onModel(const X::RegisterDue& in) { model_.registerDue(in.bytesWaiting, now_); }
  void onModel(const X::CloseAsked& in) { model_.closeAsked(in.reason, now_); }
  void onModel(const X::Fault& in) { model_.fault(in.ioSkipped); }

  int numberOf(const X::Offer* offer) const {
    for (std::size_t i = 0; i < offers_.size(); ++i)
      if (offers_[i].get() == offer) return static_cast<int>(i);
    FUZZ_REQUIRE(!"an offer the run did not make");
    return -1;
  }

  Act toAct(const X::Action& action) const {
    Act a{};
    if (const auto* w = std::get_if<X::Write>(&action)) {
      a.kind = Act::Kind::write;
      a.bytes.assign(w->frame.begin(), w->frame.end());
    } else if (const auto* r = std::get_if<X::ReceiveUntil>(&action)) {
      a.kind = Act::Kind::receiveUntil;
      a.at = r->deadline;
    } else if (std::holds_alternative<X::ReceiveWaiting>(action)) {
      a.kind = Act::Kind::receiveWaiting;
    } else if (const auto* id = std::get_if<X::Registered>(&action)) {
      a.kind = Act::Kind::registered;
      a.bytes.assign(id->id.begin(), id->id.end());
    } else if (const auto* o = std::get_if<X::ExchangeOver>(&action)) {
      a.kind = Act::Kind::over;
      a.bytes.assign(o->answer.begin(), o->answer.end());
      a.outcome = o->outcome;
      a.poll = o->poll;
      a.failure = o->failure;
    } else if (const auto* s = std::get_if<X::Settle>(&action)) {
      a.kind = s->taken ? Act::Kind::take : Act::Kind::refuse;
      if (s->taken) {
        a.offers.push_back(numberOf(s->offer));
      } else {
        for (const X::Link* o = s->offer; o != nullptr; o = o->next)
          a.offers.push_back(numberOf(static_cast<const X::Offer*>(o)));
      }
    } else if (const auto* p = std::get_if<X::ArmPoll>(&action)) {
      a.kind = Act::Kind::armPoll;
      a.at = p->due;
      a.late = p->late;
    } else if (const auto* c = std::get_if<X::Closed>(&action)) {
      a.kind = Act::Kind::closed;
      a.reason = c->reason;
    } else if (const auto* e = std::get_if<X::LoopEnded>(&action)) {
      a.kind = Act::Kind::loopEnded;
      a.reason = e->reason;
    }
    return a;
  }

  void carryOut(const X::Action& action) {
    if (const auto* w = std::get_if<X::Write>(&action)) {
      FUZZ_REQUIRE(io_ == Io::none);
      io_ = Io::write;
      (void)w;
    } else if (const auto* r = std::get_if<X::ReceiveUntil>(&action)) {
      FUZZ_REQUIRE(io_ == Io::none && r->deadline > now_);
      io_ = Io::receive;
      deadline_ = r->deadline;
    } else if (std::holds_alternative<X::ReceiveWaiting>(action)) {
      FUZZ_REQUIRE(io_ == Io::none);
      io_ = Io::receiveWaiting;
    } else if (const auto* id = std::get_if<X::Registered>(&action)) {
      CheckIdentity(id->id);
    } else if (const auto* o = std::get_if<X::ExchangeOver>(&action)) {
      if (o->outcome == X::Outcome::answer) {
        FUZZ_REQUIRE(o->answer.size() == kAnswerSize && HasHeader(o->answer));
        CheckDecoded(o->answer);
      }
    } else if (const auto* p = std::get_if<X::ArmPoll>(&action)) {
      pollAt_ = p->due;
    } else if (std::holds_alternative<X::Closed>(action)) {
      closed_ = true;
      io_ = Io::none;
    } else if (std::holds_alternative<X::LoopEnded>(action)) {
      pollAt_.reset();
      io_ = Io::none;
    }
  }

  // A write completes at once; so does a look at what waits.
  void settleIo() {
    for (;;) {
      if (io_ == Io::write) {
        io_ = Io::none;
        if (failNextWrite_ != X::Failure::none) {
          const X::Failure f = std::exchange(failNextWrite_, X::Failure::none);
          feed(X::Written{f, std::make_error_code(std::errc::broken_pipe)});
        } else {
          feed(X::Written{});
        }
      } else if (io_ == Io::receiveWaiting) {
        io_ = Io::none;
        if (!socket_.empty() && socket_.front().at <= now_) {
          Sent sent = std::move(socket_.front());
          socket_.pop_front();
          received(sent);
        } else {
          feed(X::NothingWaiting{});
        }
      } else {
        return;
      }
    }
  }

  void endReceive() {
    io_ = Io::none;
    if (broken_) {
      feed(X::Received{{}, *broken_, std::make_error_code(std::errc::io_error)});
      return;
    }
    if (!socket_.empty() && socket_.front().at <= deadline_) {
      Sent sent = std::move(socket_.front());
      socket_.pop_front();
      received(sent);
      return;
    }
    feed(X::Received{{}, X::Failure::timedOut, {}});  // the bytes wait for a later receive
  }

  void received(Sent& sent) {
    if (sent.fixCrc) fixCrc(sent.bytes);
    CheckDecoded(sent.bytes);  // the decoder on bytes that are no answer, too
    feed(X::Received{sent.bytes, X::Failure::none, {}});
  }

  // Where the chunk completes an answer, writes the CRC of the answer's bytes into it.
  void fixCrc(Bytes& chunk) const {
    if (!model_.registered) return;
    Bytes all = model_.held;
    all.insert(all.end(), chunk.begin(), chunk.end());
    if (!HasHeader(all) || all.size() < kAnswerSize) return;
    const uint16_t crc = BitwiseCrc(std::span(all).first(kAnswerSize - 2));
    const uint8_t crcBytes[2] = {static_cast<uint8_t>(crc & 0xFF), static_cast<uint8_t>(crc >> 8)};
    for (std::size_t i = 0; i < 2; ++i) {
      const std::size_t pos = kAnswerSize - 2 + i;
      if (pos >= model_.held.size()) chunk[pos - model_.held.size()] = crcBytes[i];
    }
  }

  void apply(Item& item) {
    switch (item.kind) {
      case 0:
      case 1:
      case 2:
        if (!closed_) socket_.push_back({now_, std::move(item.bytes), item.kind == 2});
        return;
      case 3: {
        offers_.push_back(std::make_unique<X::Offer>());
        offers_.back()->frame = std::move(item.bytes);
        feed(X::Offered{offers_.back().get()});
        return;
      }
      case 4: {
        std::vector<X::Offer*> queued;
        for (const auto& o : offers_)
          if (o->queued) queued.push_back(o.get());
        if (!queued.empty()) feed(X::Withdrawn{queued[(item.control & 0x0F) % queued.size()]});
        return;
      }
      case 5:
        feed(X::CloseSignal{});
        return;
      case 6:
        if ((item.control & 0x10) != 0) {
          const bool notAllowed = (item.control & 0x04) != 0;
          feed(X::CloseAsked{notAllowed ? CloseReason::notAllowed : CloseReason::drained});
        } else if ((item.control & 0x08) != 0) {
          const bool waiting = !socket_.empty() && socket_.front().at <= now_;
          feed(X::RegisterDue{waiting});
        } else if ((item.control & 3) == 3) {
          failNextWrite_ = (item.control & 4) != 0 ? X::Failure::timedOut : X::Failure::other;
        } else if (!closed_) {
          const X::Failure kinds[] = {X::Failure::endOfStream, X::Failure::reset,
                                      X::Failure::other};
          broken_ = kinds[item.control & 3];
        }
        return;
      case 7:
        feed(X::Fault{"fuzz", false});
        return;
    }
  }

  Script script_;
  std::optional<Item> pending_;
  Time scriptAt_{};
  Time now_{};
  std::vector<std::unique_ptr<X::Offer>> offers_;  // before the machine, which unlinks them
  X machine_{kTimings};
  Model model_;
  Io io_ = Io::none;
  Time deadline_{};
  std::optional<Time> pollAt_;
  std::deque<Sent> socket_;
  std::optional<X::Failure> broken_;
  X::Failure failNextWrite_ = X::Failure::none;
  bool closed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run(data, size).Go();
  return 0;
}
