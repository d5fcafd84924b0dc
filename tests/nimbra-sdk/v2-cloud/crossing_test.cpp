// Uplink messages made on other threads reach the cloud link's io thread whole, each
// once, in the order each thread made them.
#include "nimbra-sdk/v2/crossing.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/tcp/clock.h"
#include "tests/support/alloc/alloc.h"
#include "tests/support/run.h"

namespace nimbra::v2 {
namespace {

// A message of producer `who`, number `n`: its length varies with n, from empty on.
std::string Message(char who, int n) {
  if (n % 97 == 0) return "";
  return std::string(1, who) + std::to_string(n) + ":" + std::string(n % 700, who);
}

// Posted batch by batch (window 0), or taken on the io thread's own ticks.
class CrossingOrder : public ::testing::TestWithParam<std::chrono::microseconds> {};

TEST_P(CrossingOrder, MessagesFromOtherThreadsArriveWholeInOrderOnTheIoThread) {
  constexpr int kEach = 4000;
  asio::io_context io(1);
  std::vector<std::string> got;
  bool allOnIo = true;
  bool tagsKept = true;  // each message with its own tag: n's low byte
  auto crossing = std::make_shared<UplinkCrossing>(
      io,
      [&](std::string_view payload, uint8_t tag) {
        got.emplace_back(payload);
        allOnIo = allOnIo && io.get_executor().running_in_this_thread();
        if (!payload.empty()) {
          tagsKept =
              tagsKept && tag == static_cast<uint8_t>(std::stoi(std::string(payload.substr(1))));
        }
      },
      GetParam());
  auto produce = [&](char who) {
    for (int n = 0; n < kEach; ++n) crossing->Add(Message(who, n), static_cast<uint8_t>(n));
  };
  std::thread a(produce, 'a'), b(produce, 'b');
  // The loop runs while they add: batches taken as they come (on simulated time, the
  // ticks as soon as nothing else is ready).
  ahu::testing::Loop loop(io);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (got.size() < 2 * kEach && std::chrono::steady_clock::now() < end)
    loop.RunUntil([&] { return got.size() >= 2 * kEach; }, std::chrono::seconds(1));
  a.join();
  b.join();

  ASSERT_EQ(got.size(), 2u * kEach);
  EXPECT_TRUE(allOnIo);
  EXPECT_TRUE(tagsKept);
  // Per producer, its messages in its order; the empty ones are told apart by position.
  std::map<char, int> next{{'a', 0}, {'b', 0}};
  std::vector<std::string> empties;
  for (const std::string& message : got) {
    if (message.empty()) {
      empties.push_back(message);
      continue;
    }
    const char who = message[0];
    ASSERT_TRUE(next.contains(who)) << message.substr(0, 20);
    int& n = next[who];
    while (Message(who, n).empty()) ++n;  // an empty one of this producer came elsewhere
    ASSERT_EQ(message, Message(who, n));
    ++n;
  }
  EXPECT_EQ(empties.size(), 2u * ((kEach + 96) / 97));
}

INSTANTIATE_TEST_SUITE_P(Windows, CrossingOrder,
                         ::testing::Values(std::chrono::microseconds(0),
                                           std::chrono::microseconds(2'000)),
                         [](const auto& info) {
                           return info.param.count() == 0 ? std::string("PostedEachBatch")
                                                          : std::string("TakenOnTicks");
                         });

// A steady stream of messages wakes the io thread once: from then on it takes what has
// come every window, on its own timer, and nothing more is posted. A take that finds
// nothing ends that; the next message posts again.
TEST(UplinkCrossing, WhileMessagesKeepComingTheIoThreadTakesThemOnItsOwnTicks) {
  constexpr auto kWindow = std::chrono::milliseconds(20);
  asio::io_context io(1);
  ahu::testing::Loop loop(io);
  std::vector<ahu::tcp::Clock::time_point> takenAt;  // when each message was delivered
  auto crossing = std::make_shared<UplinkCrossing>(
      io, [&](std::string_view, uint8_t) { takenAt.push_back(ahu::tcp::Clock::now()); }, kWindow);
  crossing->Add("report", 3);  // from the test's thread, which does not run the loop
  ASSERT_TRUE(loop.RunUntil([&] { return takenAt.size() == 1; }));
  for (std::size_t round = 1; round <= 20; ++round) {
    for (int i = 0; i < 3; ++i) crossing->Add("report", 3);
    ASSERT_TRUE(loop.RunUntil([&] { return takenAt.size() == 1 + 3 * round; }));
    // Taken one window after the take before, all three at once.
    EXPECT_EQ(takenAt.back() - takenAt[takenAt.size() - 4], kWindow) << round;
    EXPECT_EQ(takenAt.back(), takenAt[takenAt.size() - 3]) << round;
  }
  EXPECT_EQ(crossing->Posts(), 1u);

  loop.RunFor(3 * kWindow);  // a take finds nothing: the ticks stop
  crossing->Add("later", 3);
  EXPECT_EQ(crossing->Posts(), 2u);
  const auto added = ahu::tcp::Clock::now();
  ASSERT_TRUE(loop.RunUntil([&] { return takenAt.size() == 62; }));
  EXPECT_EQ(takenAt.back(), added);  // posted: taken at once, not a window later
}

// While the io thread takes batches on its ticks, a message handed over waits for the
// next one; a message made on the io thread meanwhile flushes it first, so that what was
// handed over before (and reached the io thread before, by a post) is not overtaken.
TEST(UplinkCrossing, FlushDeliversWhatWaitsForATickBeforeTheIoThreadsOwnMessage) {
  asio::io_context io(1);
  std::vector<std::string> got;
  auto crossing = std::make_shared<UplinkCrossing>(
      io, [&](std::string_view payload, uint8_t) { got.emplace_back(payload); },
      std::chrono::seconds(1));
  std::thread([&] { crossing->Add("first", 3); }).join();
  io.poll();  // the post: "first", and ticks from now on
  std::thread([&] { crossing->Add("second", 3); }).join();
  bool ran = false;
  asio::post(io, [&] {
    crossing->Flush();
    got.emplace_back("made on the io thread");
    ran = true;
  });
  io.poll();
  ASSERT_TRUE(ran);
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second", "made on the io thread"}));
  EXPECT_EQ(crossing->Posts(), 1u);
}

// What is handed over after the crossing has gone is dropped, not delivered to a
// receiver that no longer exists.
TEST(UplinkCrossing, ABatchPostedBeforeTheCrossingWentIsDropped) {
  asio::io_context io(1);
  int delivered = 0;
  auto crossing = std::make_shared<UplinkCrossing>(
      io, [&](std::string_view, uint8_t) { ++delivered; }, std::chrono::microseconds(0));
  std::thread([&] { crossing->Add("x", 1); }).join();
  crossing.reset();
  io.poll();
  EXPECT_EQ(delivered, 0);
}

// A batch posted from a thread that does not run the loop (as every session thread is
// to the cloud link's) costs no allocation once the crossing's buffers have grown to a
// batch: neither the message nor the posted handler.
TEST(UplinkCrossing, BatchesAllocateNothingOnceTheBuffersHaveGrown) {
  asio::io_context io(1);
  std::size_t delivered = 0;
  auto crossing = std::make_shared<UplinkCrossing>(
      io, [&](std::string_view payload, uint8_t) { delivered += payload.size(); },
      std::chrono::microseconds(0));    // every batch posted
  const std::string message(600, 'r');  // as long as a status report
  auto batch = [&](int messages) {
    for (int i = 0; i < messages; ++i) crossing->Add(message, 3);
    io.restart();
    io.poll();
  };
  batch(8);  // the two buffers, which take turns, grow to a batch of 8
  batch(8);
  std::size_t bytes = 0;
  {
    ahu::testing::AllocationMeter meter;
    for (int round = 0; round < 200; ++round) batch(1 + round % 8);
    bytes = meter.Bytes();
  }
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(delivered, message.size() * (16 + 25 * 36));  // every message, once
}

}  // namespace
}  // namespace nimbra::v2
