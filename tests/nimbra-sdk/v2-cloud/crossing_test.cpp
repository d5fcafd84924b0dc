// Uplink messages made on other threads reach the cloud link's io thread whole, each
// once, in the order each thread made them.
#include "nimbra-sdk/v2/crossing.h"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/alloc/alloc.h"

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
  auto crossing = std::make_shared<UplinkCrossing>(
      io,
      [&](std::string_view payload) {
        got.emplace_back(payload);
        allOnIo = allOnIo && io.get_executor().running_in_this_thread();
      },
      GetParam());
  auto produce = [&](char who) {
    for (int n = 0; n < kEach; ++n) crossing->Add(Message(who, n));
  };
  auto work = asio::make_work_guard(io);
  std::thread a(produce, 'a'), b(produce, 'b');
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (got.size() < 2 * kEach && std::chrono::steady_clock::now() < end) {
    io.run_for(std::chrono::milliseconds(5));
  }
  a.join();
  b.join();
  io.poll();

  ASSERT_EQ(got.size(), 2u * kEach);
  EXPECT_TRUE(allOnIo);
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

// A steady stream from another thread wakes the io thread once: from then on the io
// thread takes what has come on its own ticks, and the producer posts nothing. When the
// stream pauses for longer than a window, the next message posts again.
TEST(UplinkCrossing, WhileMessagesKeepComingTheIoThreadTakesThemOnItsOwnTicks) {
  constexpr int kMessages = 400;
  asio::io_context io(1);
  int got = 0;
  auto crossing = std::make_shared<UplinkCrossing>(
      io, [&](std::string_view) { ++got; }, std::chrono::milliseconds(20));
  auto work = asio::make_work_guard(io);
  std::thread producer([&] {
    for (int n = 0; n < kMessages; ++n) {
      crossing->Add("report");
      std::this_thread::sleep_for(std::chrono::microseconds(100));  // far below a window
    }
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (got < kMessages && std::chrono::steady_clock::now() < end)
    io.run_for(std::chrono::milliseconds(5));
  producer.join();
  ASSERT_EQ(got, kMessages);
  // One post, and a few more when the producer's thread was held up for a whole window.
  EXPECT_LE(crossing->Posts(), 10u);

  // After a pause longer than a window: a post again.
  const uint64_t before = crossing->Posts();
  io.run_for(std::chrono::milliseconds(60));  // a tick finds nothing: the ticks stop
  std::thread([&] { crossing->Add("later"); }).join();
  EXPECT_EQ(crossing->Posts(), before + 1);
  while (got < kMessages + 1 && std::chrono::steady_clock::now() < end)
    io.run_for(std::chrono::milliseconds(5));
  EXPECT_EQ(got, kMessages + 1);
}

// While the io thread takes batches on its ticks, a message handed over waits for the
// next one; a message made on the io thread meanwhile flushes it first, so that what was
// handed over before (and reached the io thread before, by a post) is not overtaken.
TEST(UplinkCrossing, FlushDeliversWhatWaitsForATickBeforeTheIoThreadsOwnMessage) {
  asio::io_context io(1);
  std::vector<std::string> got;
  auto crossing = std::make_shared<UplinkCrossing>(
      io, [&](std::string_view payload) { got.emplace_back(payload); }, std::chrono::seconds(1));
  std::thread([&] { crossing->Add("first"); }).join();
  io.poll();  // the post: "first", and ticks from now on
  std::thread([&] { crossing->Add("second"); }).join();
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
      io, [&](std::string_view) { ++delivered; }, std::chrono::microseconds(0));
  std::thread([&] { crossing->Add("x"); }).join();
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
      io, [&](std::string_view payload) { delivered += payload.size(); },
      std::chrono::microseconds(0));    // every batch posted
  const std::string message(600, 'r');  // as long as a status report
  auto batch = [&](int messages) {
    for (int i = 0; i < messages; ++i) crossing->Add(message);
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
