// unit-sim driven from outside: the test plays the gateway on a loopback socket and checks
// what arrives byte for byte, with a CRC of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <set>

#include "peer.h"
#include "tests/support/modbus_frames.h"
#include "tools/support-cpp/process.h"

namespace ahu::testing {
namespace {

using std::chrono::milliseconds;
using support::Process;
using ::testing::HasSubstr;

constexpr milliseconds kWait(3000);  // generous: the simulator may run under sanitizers

// unit-sim run as a child process with these options.
std::unique_ptr<Process> StartSim(std::vector<std::string> args) {
  // The program's path goes in front because Process takes the whole command line, program first.
  args.insert(args.begin(), UNIT_SIM_PATH);
  return std::make_unique<Process>(std::move(args));
}
// Address, function and byte count (3), 84 registers of two bytes (168) and the CRC (2): 173.
constexpr std::size_t kAnswerSize = 173;

// Plays the gateway for one simulator. A test calls Start, then AcceptUnit for each expected
// connection, then exchanges frames through the Peer it got.
class UnitSimTest : public ::testing::Test {
 protected:
  // The short retry delay keeps the reconnection tests well inside kWait, and the fixed seed makes
  // the simulator's random choices repeatable. The test's own options follow these.
  void Start(std::vector<std::string> args) {
    std::vector<std::string> all = {"--gateway", listener_.Address(), "--retry-ms", "50", "--seed",
                                    "7"};
    all.insert(all.end(), args.begin(), args.end());
    sim_ = StartSim(all);
  }

  // Accepts the next terminal and checks that its first burst is exactly `id`.
  Peer AcceptUnit(const std::string& id) {
    // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that returns
    // a value. After a failure the caller gets an invalid Peer.
    Peer peer = listener_.Accept(kWait);
    EXPECT_TRUE(peer.Valid()) << "no connection; output:\n" << sim_->Stdout();
    if (peer.Valid()) {
      // The burst ends only after 100 ms of quiet, so bytes sent right behind the identifier would
      // make the comparison fail.
      EXPECT_EQ(AsText(peer.ReadBurst(kWait)), id);
    }
    return peer;
  }

  // Returns fewer than 173 bytes when the answer is late or cut off, so callers check the size
  // before they read fixed positions. Bytes beyond the answer stay unread for the next read.
  static std::vector<uint8_t> Poll(Peer& peer) {
    peer.Send(kStatusPoll);
    return peer.ReadExactly(kAnswerSize, kWait);
  }

  // Declared before sim_, and so destroyed after it: the port stays bound for as long as the
  // simulator object exists.
  Listener listener_;
  std::unique_ptr<Process> sim_;
};

// Checks the test's own frame helpers against literal bytes, as the other tests build on them. In
// the second frame 0x000E is register 14, 0x0019 the value 25, and 0x72 0x44 the CRC, low byte
// first.
TEST(TestCrc, MatchesKnownFrames) {
  EXPECT_EQ(WithCrc({0x02, 0x03, 0x00, 0x00, 0x00, 0x54}), kStatusPoll);
  const std::vector<uint8_t> setTemp25 = {0x02, 0x10, 0x00, 0x0E, 0x00, 0x01,
                                          0x02, 0x00, 0x19, 0x72, 0x44};
  EXPECT_EQ(WriteOneRegister(14, 25), setTemp25);
  EXPECT_TRUE(HasValidCrc(setTemp25));
}

TEST_F(UnitSimTest, RegistrationPacketComesFirstAndWhole) {
  Start({"--ids", "AHU-0001"});
  Peer peer = AcceptUnit("AHU-0001");
  // Nothing follows the registration packet until the gateway asks.
  EXPECT_TRUE(peer.ReadBurst(milliseconds(200)).empty());
}

TEST_F(UnitSimTest, EveryUnitOfACountRegistersOnItsOwnConnection) {
  Start({"--count", "3", "--prefix", "T-", "--first", "9"});
  // A set, because the units may connect in any order; a repeated identifier would leave it with
  // fewer than three entries.
  std::set<std::string> ids;
  // Kept to the end of the test so that the connections accepted first stay open while the others
  // register.
  std::vector<Peer> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(listener_.Accept(kWait));
    ASSERT_TRUE(peers.back().Valid());
    ids.insert(AsText(peers.back().ReadBurst(kWait)));
  }
  EXPECT_EQ(ids, (std::set<std::string>{"T-0009", "T-0010", "T-0011"}));
}

TEST_F(UnitSimTest, StatusAnswerIsWholeWithValidCrcAndPlausibleRegisters) {
  Start({"--ids", "AHU-0001"});
  Peer peer = AcceptUnit("AHU-0001");
  const auto answer = Poll(peer);
  ASSERT_EQ(answer.size(), kAnswerSize);
  EXPECT_EQ(answer[0], 0x02);
  EXPECT_EQ(answer[1], 0x03);
  // The byte count: 0xA8 is 168, two bytes for each of the 84 registers.
  EXPECT_EQ(answer[2], 0xA8);
  EXPECT_TRUE(HasValidCrc(answer));
  EXPECT_TRUE(peer.ReadBurst(milliseconds(100)).empty()) << "bytes beyond the answer";

  EXPECT_EQ(RegisterOf(answer, 0), 1);         // power
  EXPECT_LE(RegisterOf(answer, 1), 4);         // mode
  EXPECT_EQ(RegisterOf(answer, 14), 24);       // set temperature
  EXPECT_NE(RegisterOf(answer, 5) & 0xF8, 0);  // some gate bit
  // From here on the values are simulated, so ranges are checked instead of exact numbers;
  // register 27, for one, must lie within 2 of the set temperature 24.
  EXPECT_GE(RegisterOf(answer, 27), 22);
  EXPECT_LE(RegisterOf(answer, 27), 26);
  EXPECT_GE(RegisterOf(answer, 28), 40);
  EXPECT_LE(RegisterOf(answer, 28), 60);
  EXPECT_GE(RegisterOf(answer, 36), 450);
  EXPECT_LE(RegisterOf(answer, 36), 900);
}

struct WriteCase {
  uint16_t reg;
  uint16_t value;
};

// Values that carry CR, LF, XON and XOFF bytes show that the serial line is binary-clean.
TEST_F(UnitSimTest, WriteIsEchoedAndShowsInTheNextStatus) {
  Start({"--ids", "AHU-0001"});
  Peer peer = AcceptUnit("AHU-0001");
  // Register 83 is the last of the 84. 0x0D0A holds CR and LF, 0x1113 XON and XOFF; a terminal
  // line left in text mode would change or swallow them.
  const WriteCase cases[] = {{14, 25},     {0, 0},      {1, 4},      {5, 0x0010},
                             {14, 0x0D0A}, {8, 0x1113}, {83, 0xFFFF}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "register " << c.reg << " <- " << c.value);
    const auto request = WriteOneRegister(c.reg, c.value);
    peer.Send(request);
    const auto echo = peer.ReadExactly(8, kWait);
    ASSERT_EQ(echo.size(), 8u);
    // The reply repeats only address, function, start register and register count. The request
    // goes on with a byte count and the data, so the two CRCs differ and the reply's is checked by
    // itself.
    EXPECT_EQ(std::vector<uint8_t>(echo.begin(), echo.begin() + 6),
              std::vector<uint8_t>(request.begin(), request.begin() + 6));
    EXPECT_TRUE(HasValidCrc(echo));
    // An echo alone doesn't prove that the value was stored; the next status must show it.
    const auto answer = Poll(peer);
    ASSERT_EQ(answer.size(), kAnswerSize);
    EXPECT_EQ(RegisterOf(answer, c.reg), c.value);
    EXPECT_TRUE(sim_->WaitForOutput(
        "unit AHU-0001: register " + std::to_string(c.reg) + " <- " + std::to_string(c.value),
        kWait));
  }
  // Write Single Register is answered by libmodbus too, with an echo of the whole request.
  const auto single = WithCrc({0x02, 0x06, 0x00, 0x02, 0x00, 0x00});
  // Function 6 has a fixed 8-byte frame, so here the reply equals the request down to the CRC.
  peer.Send(single);
  EXPECT_EQ(peer.ReadExactly(8, kWait), single);
  EXPECT_EQ(RegisterOf(Poll(peer), 2), 0);
}

TEST_F(UnitSimTest, WriteBeyondTheRegistersGetsAnExceptionAndChangesNothing) {
  Start({"--ids", "AHU-0001"});
  Peer peer = AcceptUnit("AHU-0001");
  // Registers run from 0 to 83, so 84 is the first address out of range.
  peer.Send(WriteOneRegister(84, 1));
  // An exception is 5 bytes long: address, function, code and a two-byte CRC.
  const auto answer = peer.ReadExactly(5, kWait);
  ASSERT_EQ(answer.size(), 5u);
  EXPECT_EQ(answer[1], 0x90);  // function 16 with the exception bit
  EXPECT_EQ(answer[2], 0x02);  // illegal data address
  EXPECT_TRUE(HasValidCrc(answer));
  EXPECT_EQ(Poll(peer).size(), kAnswerSize);
}

TEST_F(UnitSimTest, GarbledRequestIsDroppedAndTheNextOneAnswered) {
  Start({"--ids", "AHU-0001"});
  Peer peer = AcceptUnit("AHU-0001");
  auto garbled = kStatusPoll;
  // Changes one bit in the last byte of the 8-byte poll, which belongs to the CRC; the request
  // itself stays intact.
  garbled[7] ^= 0x01;
  peer.Send(garbled);
  // The quiet spell also separates the bad frame from the next poll, so that the two aren't taken
  // for one request.
  EXPECT_TRUE(peer.ReadBurst(milliseconds(300)).empty());
  EXPECT_TRUE(sim_->WaitForOutput("bad request", kWait));
  const auto answer = Poll(peer);
  ASSERT_EQ(answer.size(), kAnswerSize);
  EXPECT_TRUE(HasValidCrc(answer));
}

TEST_F(UnitSimTest, PoweredUnitMovesTowardItsSetTemperature) {
  Start({"--ids", "AHU-0001", "--tick-ms", "10"});
  Peer peer = AcceptUnit("AHU-0001");
  // At most 26 at the start and about 5 degrees gained during the wait, the unit can't reach 40
  // before the second reading.
  peer.Send(WriteOneRegister(14, 40));
  ASSERT_EQ(peer.ReadExactly(8, kWait).size(), 8u);
  const uint16_t before = RegisterOf(Poll(peer), 27);
  // 100 simulated seconds at a degree per 20 s.
  usleep(1000 * 1000);
  const uint16_t after = RegisterOf(Poll(peer), 27);
  // About 5 degrees are due; asking for 2 leaves room for a slow machine.
  EXPECT_GE(after, before + 2);
  EXPECT_LE(after, 40);
}

// Extra options for one run and the size of the first chunk they should give. Without options the
// simulator's default of 100 bytes applies.
struct SplitCase {
  std::vector<std::string> args;
  std::size_t first;
};

TEST_F(UnitSimTest, SplitSendsTheStatusAnswerInTwoChunks) {
  for (const SplitCase& c : {SplitCase{{}, 100}, SplitCase{{"--split-at", "40"}, 40}}) {
    // Each case needs a simulator with other options, so it gets its own listener instead of the
    // fixture's.
    Listener listener;
    std::vector<std::string> args = {
        "--gateway", listener.Address(), "--ids", "AHU-0001", "--fault",
        "split",     "--split-delay-ms", "400"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto sim = StartSim(args);
    Peer peer = listener.Accept(kWait);
    ASSERT_TRUE(peer.Valid());
    ASSERT_EQ(AsText(peer.ReadBurst(kWait)), "AHU-0001");
    peer.Send(kStatusPoll);
    // The 150 ms gap must stay below the 400 ms split delay: the burst then ends after the first
    // chunk. A longer gap would join both chunks and hide the split.
    auto answer = peer.ReadBurst(kWait, milliseconds(150));
    EXPECT_EQ(answer.size(), c.first);
    const auto rest = peer.ReadExactly(kAnswerSize - answer.size(), kWait);
    answer.insert(answer.end(), rest.begin(), rest.end());
    ASSERT_EQ(answer.size(), kAnswerSize);
    EXPECT_TRUE(HasValidCrc(answer));
    // Answers to writes are not status answers and go out whole.
    peer.Send(WriteOneRegister(14, 26));
    EXPECT_EQ(peer.ReadBurst(kWait).size(), 8u);
  }
}

// Exactly one byte position, inverted back, restores the CRC.
int FlippedBytes(const std::vector<uint8_t>& answer) {
  // Inverts one byte at a time, leaving out the two CRC bytes, and counts the positions that make
  // the CRC valid. An intact answer gives 0, because a single inverted byte always breaks a valid
  // CRC.
  int positions = 0;
  // Written as i + 2 because size() - 2 would wrap around for an answer shorter than two bytes.
  for (std::size_t i = 0; i + 2 < answer.size(); ++i) {
    auto repaired = answer;
    repaired[i] ^= 0xFF;
    positions += HasValidCrc(repaired);
  }
  return positions;
}

TEST_F(UnitSimTest, BadCrcCorruptsOneByteOfStatusAnswersOnly) {
  Start({"--ids", "AHU-0001", "--fault", "badcrc"});
  Peer peer = AcceptUnit("AHU-0001");
  // Twice, to show that the fault hits more than the first answer.
  for (int i = 0; i < 2; ++i) {
    const auto answer = Poll(peer);
    ASSERT_EQ(answer.size(), kAnswerSize);
    // The byte count must survive, so that the damage shows up as a bad CRC and not as a wrong
    // length.
    EXPECT_EQ(answer[2], 0xA8);
    EXPECT_FALSE(HasValidCrc(answer));
    EXPECT_EQ(FlippedBytes(answer), 1);
  }
  peer.Send(WriteOneRegister(14, 22));
  EXPECT_TRUE(HasValidCrc(peer.ReadExactly(8, kWait)));
}

TEST_F(UnitSimTest, FaultForOneIdentifierLeavesTheOthersAlone) {
  // Without --ids or --prefix the two units are named AHU-0001 and AHU-0002.
  Start({"--count", "2", "--fault", "AHU-0002:badcrc"});
  for (int i = 0; i < 2; ++i) {
    Peer peer = listener_.Accept(kWait);
    ASSERT_TRUE(peer.Valid());
    const std::string id = AsText(peer.ReadBurst(kWait));
    const auto answer = Poll(peer);
    ASSERT_EQ(answer.size(), kAnswerSize) << id;
    // The units may connect in either order, so the expected result follows from the identifier
    // received.
    EXPECT_EQ(HasValidCrc(answer), id == "AHU-0001") << id;
  }
}

TEST_F(UnitSimTest, SilentUnitNeverAnswers) {
  Start({"--ids", "AHU-0001", "--fault", "silent"});
  Peer peer = AcceptUnit("AHU-0001");
  peer.Send(kStatusPoll);
  EXPECT_TRUE(peer.ReadBurst(milliseconds(500)).empty());
  peer.Send(WriteOneRegister(14, 22));
  EXPECT_TRUE(peer.ReadBurst(milliseconds(300)).empty());
  // Silence must come from an open connection; a closed one would also yield no bytes.
  EXPECT_TRUE(peer.StillOpen());
}

TEST_F(UnitSimTest, ReconnectFaultOpensAFreshConnectionWithTheSameIdentifier) {
  Start({"--ids", "AHU-0001", "--fault", "reconnect", "--reconnect-after", "0.4"});
  Peer first = AcceptUnit("AHU-0001");
  // 27 differs from the initial 24, so finding it on the second connection proves that the state
  // was carried over. The write has to be done before the fault closes this connection after 0.4
  // s.
  first.Send(WriteOneRegister(14, 27));
  ASSERT_EQ(first.ReadExactly(8, kWait).size(), 8u);
  EXPECT_TRUE(first.WaitClosed(kWait));
  Peer second = AcceptUnit("AHU-0001");
  // The unit behind the terminal is the same: its state survives the connection.
  const auto answer = Poll(second);
  ASSERT_EQ(answer.size(), kAnswerSize);
  EXPECT_EQ(RegisterOf(answer, 14), 27);
  EXPECT_TRUE(sim_->WaitForOutput("reconnect fault: connection closed", kWait));
}

TEST_F(UnitSimTest, HoldOldKeepsTheFirstConnectionOpenButUnused) {
  Start({"--ids", "AHU-0001", "--fault", "reconnect", "--reconnect-after", "0.4", "--hold-old"});
  Peer first = AcceptUnit("AHU-0001");
  Peer second = AcceptUnit("AHU-0001");
  EXPECT_TRUE(first.StillOpen());
  // The old connection still accepts bytes, but nothing may answer on it; the new one alone serves
  // the unit.
  first.Send(kStatusPoll);
  EXPECT_TRUE(first.ReadBurst(milliseconds(300)).empty());
  EXPECT_TRUE(first.StillOpen());
  EXPECT_TRUE(HasValidCrc(Poll(second)));
  // The fault fires once: the second connection outlives another period.
  EXPECT_FALSE(listener_.Accept(milliseconds(600)).Valid());
  EXPECT_TRUE(second.StillOpen());
  EXPECT_TRUE(HasValidCrc(Poll(second)));
}

TEST_F(UnitSimTest, ReconnectsAfterTheGatewayClosesTheConnection) {
  Start({"--ids", "AHU-0001"});
  Peer first = AcceptUnit("AHU-0001");
  first.Close();
  Peer second = AcceptUnit("AHU-0001");
  EXPECT_TRUE(HasValidCrc(Poll(second)));
  EXPECT_TRUE(sim_->WaitForOutput("connection closed by the gateway; reconnecting", kWait));
}

TEST_F(UnitSimTest, RetriesUntilTheGatewayListens) {
  // Bound but not listening: attempts are refused, while the port stays reserved and can be opened
  // later under the same address.
  Listener late(false);
  auto sim = StartSim({"--gateway", late.Address(), "--ids", "AHU-0001", "--retry-ms", "20",
                       "--retry-max-ms", "100"});
  // Makes sure that at least one attempt has failed before the listener opens; otherwise the first
  // try could succeed and no retry would be tested.
  ASSERT_TRUE(sim->WaitForOutput("failed", kWait));
  late.Listen();
  Peer peer = late.Accept(kWait);
  ASSERT_TRUE(peer.Valid());
  EXPECT_EQ(AsText(peer.ReadBurst(kWait)), "AHU-0001");
}

TEST_F(UnitSimTest, NoRetryEndsWhenTheGatewayCloses) {
  Start({"--ids", "AHU-0001", "--no-retry"});
  Peer peer = AcceptUnit("AHU-0001");
  peer.Close();
  // A connection that was made and then closed by the gateway counts as a normal end, status 0;
  // the next test covers the one that never came about, status 1.
  EXPECT_EQ(sim_->Wait(kWait), 0);
  EXPECT_THAT(sim_->Stdout(), HasSubstr("not retrying"));
}

TEST_F(UnitSimTest, NoRetryExitsWithOneWhenNoGatewayListens) {
  Listener closed(false);
  auto sim = StartSim({"--gateway", closed.Address(), "--ids", "AHU-0001", "--no-retry"});
  EXPECT_EQ(sim->Wait(kWait), 1);
}

TEST_F(UnitSimTest, StopsCleanlyOnSigintAndSigterm) {
  for (int signal : {SIGINT, SIGTERM}) {
    Listener listener;
    auto sim = StartSim({"--gateway", listener.Address(), "--count", "2"});
    // Both connections are accepted before the signal goes out, so it reaches a simulator with
    // live terminals. The registration packets are left unread, as WaitClosed drops them.
    Peer a = listener.Accept(kWait);
    Peer b = listener.Accept(kWait);
    ASSERT_TRUE(a.Valid() && b.Valid());
    sim->Signal(signal);
    EXPECT_EQ(sim->Wait(kWait), 0) << signal;
    EXPECT_THAT(sim->Stdout(), HasSubstr("unit-sim: stopped"));
    EXPECT_TRUE(a.WaitClosed(kWait));
  }
}

TEST(UnitSimUsage, HelpPrintsUsage) {
  auto sim = StartSim({"--help"});
  EXPECT_EQ(sim->Wait(kWait), 0);
  EXPECT_THAT(sim->Stdout(), HasSubstr("Usage: unit-sim"));
}

TEST(UnitSimUsage, BadOptionsExitWithTwo) {
  // Among these are a missing value, an empty identifier between commas, a fault for a unit not in
  // the list, an address without a port, port 0, and a value for a plain switch. Each must end
  // with status 2, distinct from the 1 of a failed connection.
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"--count"},
      {"--count", "0"},
      {"--count", "2", "--ids", "a"},
      {"--ids", "a,,b"},
      {"--fault", "wobble"},
      {"--ids", "a", "--fault", "b:split"},
      {"--gateway", "localhost"},
      {"--gateway", "localhost:0"},
      {"--reconnect-after", "-1"},
      {"--hold-old=yes"},
  };
  for (const auto& args : cases) {
    auto sim = StartSim(args);
    EXPECT_EQ(sim->Wait(kWait), 2) << args[0];
    EXPECT_THAT(sim->Stderr(), HasSubstr("unit-sim: ")) << args[0];
  }
}

}  // namespace
}  // namespace ahu::testing
