// The spread of sessions over the io threads: terminals that connect slowly, in bursts,
// or that leave and come back, end up evenly on the threads (within one session), each
// session found on the thread it runs on.
#include <algorithm>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "tests/server/session/harness.h"

namespace ahu::testing {
namespace {

struct SpreadCase {
  const char* name;
  std::size_t threads;
  Clock::duration gap;  // between one terminal's connection and the next's
  int terminals;
};

class SpreadTest : public ServerTest, public ::testing::WithParamInterface<SpreadCase> {
 protected:
  SpreadTest() { sessionThreads = GetParam().threads; }

  // Connects `count` terminals `gap` apart, named from `first` on, then lets each
  // register (at its first poll).
  asio::awaitable<bool> ConnectAndRegister(int first, int count, Clock::duration gap) {
    for (int i = first; i < first + count; ++i) {
      terminals_.push_back(std::make_unique<Terminal>(io));
      ids_.push_back("T" + std::to_string(i));
      auto connectOp = Connect(*terminals_.back(), ids_.back());
      co_await std::move(connectOp);
      auto sleepOp = Sleep(gap);
      co_await std::move(sleepOp);
    }
    for (std::size_t i = terminals_.size() - count; i < terminals_.size(); ++i) {
      auto readFirstPoll = terminals_[i]->Read(30s);
      auto poll = co_await std::move(readFirstPoll);
      if (poll.bytes != kPollFrame) co_return false;
      auto untilFiled = loop.Until([&] { return srv->GetClient(ids_[i]) != nullptr; });
      if (!co_await std::move(untilFiled)) co_return false;
    }
    co_return true;
  }

  // The io_context each live terminal's session runs on, from the registry.
  std::map<std::string, const asio::io_context*> Placed() const {
    std::map<std::string, const asio::io_context*> out;
    for (std::size_t i = 0; i < ids_.size(); ++i) {
      if (!terminals_[i]) continue;
      auto session = srv->GetClient(ids_[i]);
      if (!session) continue;
      const asio::any_io_executor executor = session->Executor();
      out[ids_[i]] = &executor.target<asio::io_context::executor_type>()->context();
    }
    return out;
  }
  // Sessions per io thread, every thread listed.
  std::vector<int> PerThread() const {
    std::vector<int> counts(pool->Contexts().size());
    for (const auto& [id, context] : Placed()) {
      const auto contexts = pool->Contexts();
      const auto at = std::find(contexts.begin(), contexts.end(), context);
      if (at != contexts.end()) ++counts[at - contexts.begin()];
    }
    return counts;
  }
  static int Spread(const std::vector<int>& counts) {
    return *std::max_element(counts.begin(), counts.end()) -
           *std::min_element(counts.begin(), counts.end());
  }

  std::vector<std::unique_ptr<Terminal>> terminals_;
  std::vector<std::string> ids_;
};

TEST_P(SpreadTest, SessionsStayEvenOverTheThreadsThroughClosesAndReconnects) {
  const SpreadCase c = GetParam();
  StartServer();
  loop.Run([&]() -> asio::awaitable<void> {
    auto first = ConnectAndRegister(0, c.terminals, c.gap);
    CO_ASSERT(co_await std::move(first));
    auto counts = PerThread();
    EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), 0), c.terminals);
    EXPECT_LE(Spread(counts), 1) << ::testing::PrintToString(counts);

    // Every terminal on the first thread leaves; as many others come.
    const asio::io_context* firstThread = pool->Contexts()[0];
    int left = 0;
    for (const auto& [id, context] : Placed()) {
      if (context != firstThread) continue;
      const auto i = std::find(ids_.begin(), ids_.end(), id) - ids_.begin();
      terminals_[i]->Close();
      terminals_[i].reset();
      ++left;
    }
    CO_ASSERT(left > 0);
    auto untilClosed =
        loop.Until([&] { return Count("客户端断开:") == static_cast<std::size_t>(left); }, 1min);
    CO_ASSERT(co_await std::move(untilClosed));
    auto again = ConnectAndRegister(c.terminals, left, c.gap);
    CO_ASSERT(co_await std::move(again));
    counts = PerThread();
    EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), 0), c.terminals);
    EXPECT_LE(Spread(counts), 1) << ::testing::PrintToString(counts);
  }());
}

INSTANTIATE_TEST_SUITE_P(Rates, SpreadTest,
                         ::testing::Values(SpreadCase{"TwoThreadsOneASecond", 2, 1s, 12},
                                           SpreadCase{"TwoThreadsTenASecond", 2, 100ms, 20},
                                           SpreadCase{"FourThreadsTenASecond", 4, 100ms, 22},
                                           SpreadCase{"FourThreadsAThousandASecond", 4, 1ms, 40},
                                           SpreadCase{"ThreeThreadsAllAtOnce", 3, 0s, 31}),
                         [](const ::testing::TestParamInfo<SpreadCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace ahu::testing
