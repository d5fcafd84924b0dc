// Uplink messages made on other threads reach the cloud link's io thread whole, each
// once, in the order each thread made them.
#include "nimbra-sdk/v2/crossing.h"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace nimbra::v2 {
namespace {

// A message of producer `who`, number `n`: its length varies with n, from empty on.
std::string Message(char who, int n) {
  if (n % 97 == 0) return "";
  return std::string(1, who) + std::to_string(n) + ":" + std::string(n % 700, who);
}

TEST(UplinkCrossing, MessagesFromOtherThreadsArriveWholeInOrderOnTheIoThread) {
  constexpr int kEach = 4000;
  asio::io_context io(1);
  std::vector<std::string> got;
  bool allOnIo = true;
  bool tagsKept = true;  // each message with its own tag: n's low byte
  auto crossing = std::make_shared<UplinkCrossing>(io, [&](std::string_view payload, uint8_t tag) {
    got.emplace_back(payload);
    allOnIo = allOnIo && io.get_executor().running_in_this_thread();
    if (!payload.empty()) {
      tagsKept = tagsKept && tag == static_cast<uint8_t>(std::stoi(std::string(payload.substr(1))));
    }
  });
  auto produce = [&](char who) {
    for (int n = 0; n < kEach; ++n) crossing->Add(Message(who, n), static_cast<uint8_t>(n));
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

// What is handed over after the crossing has gone is dropped, not delivered to a
// receiver that no longer exists.
TEST(UplinkCrossing, ABatchPostedBeforeTheCrossingWentIsDropped) {
  asio::io_context io(1);
  int delivered = 0;
  auto crossing =
      std::make_shared<UplinkCrossing>(io, [&](std::string_view, uint8_t) { ++delivered; });
  std::thread([&] { crossing->Add("x", 1); }).join();
  crossing.reset();
  io.poll();
  EXPECT_EQ(delivered, 0);
}

}  // namespace
}  // namespace nimbra::v2
