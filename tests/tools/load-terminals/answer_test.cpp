// The simulated terminals' answers: what the fault soak counts on to tell each status
// report apart (the answer number in a register), checked with a CRC of the test's own.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/support/modbus_frames.h"
#include "tools/load-terminals/terminal.h"

namespace ahu::testing {
namespace {

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Cuts the replies into frames: 173-byte status answers and 8-byte write echoes.
std::vector<std::vector<uint8_t>> Frames(const std::vector<uint8_t>& bytes) {
  std::vector<std::vector<uint8_t>> frames;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t size = bytes[at + 1] == 0x03 ? 173 : 8;
    frames.emplace_back(bytes.begin() + at, bytes.begin() + std::min(bytes.size(), at + size));
    at += size;
  }
  return frames;
}

struct Case {
  std::string name;
  std::vector<uint8_t> pending;
  int sequenceRegister;
  uint32_t sequence;
  std::vector<int> numbers;  // per status answer, the register's value; -1 for an echo
  std::size_t left;          // bytes left pending
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class AnswerTest : public ::testing::TestWithParam<Case> {};

TEST_P(AnswerTest, NumbersEachStatusAnswerInOrder) {
  const Case& c = GetParam();
  std::vector<uint8_t> pending = c.pending;
  const loadterm::Replies replies = loadterm::Answer(pending, c.sequenceRegister, c.sequence);
  EXPECT_EQ(pending.size(), c.left);
  const auto frames = Frames(replies.bytes);
  ASSERT_EQ(frames.size(), c.numbers.size());
  int answers = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_TRUE(HasValidCrc(frames[i])) << "frame " << i;
    if (c.numbers[i] < 0) {
      EXPECT_EQ(frames[i].size(), 8u) << "frame " << i;
      continue;
    }
    ++answers;
    ASSERT_EQ(frames[i].size(), 173u) << "frame " << i;
    const auto& plain = loadterm::StatusAnswer();
    for (int r = 0; r < 84; ++r) {
      const uint16_t expected =
          r == c.sequenceRegister ? static_cast<uint16_t>(c.numbers[i]) : RegisterOf(plain, r);
      EXPECT_EQ(RegisterOf(frames[i], r), expected) << "frame " << i << ", register " << r;
    }
  }
  EXPECT_EQ(replies.answers, answers);
}

const auto kPoll = kStatusPoll;
const auto kWrite = WriteOneRegister(14, 25);

INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerTest,
    ::testing::Values(
        Case{"UnnumberedAnswerIsTheFixedOne", kPoll, -1, 0, {0}, 0},
        Case{"FirstAnswerIsOne", kPoll, 35, 0, {1}, 0},
        Case{"TwoPollsInOneReadGetTheNextTwoNumbers", Join({kPoll, kPoll}), 35, 41, {42, 43}, 0},
        Case{"AnEchoBetweenTakesNoNumber", Join({kPoll, kWrite, kPoll}), 35, 7, {8, -1, 9}, 0},
        Case{"NumbersWrapAtSixteenBits", Join({kPoll, kPoll}), 0, 65534, {65535, 0}, 0},
        Case{"LastRegisterCarriesIt", kPoll, 83, 299, {300}, 0},
        Case{"PartialPollWaitsUnnumbered", Join({kPoll, {0x02, 0x03, 0x00}}), 35, 0, {1}, 3}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ahu::testing

namespace ahu::testing {
namespace {

// --bad-crc: every status answer's CRC fails, every echo's holds.
TEST(SpoilStatusCrcs, SpoilsTheStatusAnswersOnly) {
  std::vector<uint8_t> pending = Join({kStatusPoll, WriteOneRegister(14, 25), kStatusPoll});
  loadterm::Replies replies = loadterm::Answer(pending);
  loadterm::SpoilStatusCrcs(replies.bytes);
  const auto frames = Frames(replies.bytes);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_FALSE(HasValidCrc(frames[0]));
  EXPECT_TRUE(HasValidCrc(frames[1]));
  EXPECT_EQ(frames[1].size(), 8u);
  EXPECT_FALSE(HasValidCrc(frames[2]));
  EXPECT_EQ(frames[2].size(), 173u);
}

}  // namespace
}  // namespace ahu::testing
