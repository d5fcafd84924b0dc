// The FIFO timer queues: entries fall due one span after they were set, in the order they
// were set; removal, setting again (from a callback too), and the end of the io_context.
#include "base/tcp/fifo_timers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace ahu::tcp {
namespace {

using namespace std::chrono_literals;
using Clock = FifoTimers::Clock;

// An owner of one entry that notes when it fired, and may set itself again.
struct Owner {
  Owner(std::vector<std::string>& log, std::string n) : fired(log), name(std::move(n)) {}

  static void Fire(void* self) {
    auto& o = *static_cast<Owner*>(self);
    o.at.push_back(Clock::now());
    o.fired.push_back(o.name);
    if (o.again > 0) {
      --o.again;
      o.due.push_back(o.queue->Add(o.entry));
    }
  }
  void Set(FifoTimers& q) {
    queue = &q;
    due.push_back(q.Add(entry));
  }

  std::vector<std::string>& fired;
  std::string name;
  FifoTimers* queue = nullptr;
  int again = 0;  // times to set itself again when it fires
  std::vector<Clock::time_point> due, at;
  FifoTimers::Entry entry{this, &Owner::Fire};
};

class FifoTimersTest : public ::testing::Test {
 protected:
  // Runs the loop until `fired` has `count` names (or a second passed).
  void RunUntilFired(std::size_t count) {
    const auto end = Clock::now() + 1s;
    while (fired.size() < count && Clock::now() < end) {
      io.restart();
      io.run_one_for(5ms);
    }
  }
  asio::io_context io;
  std::vector<std::string> fired;
};

TEST_F(FifoTimersTest, EntriesFallDueInTheOrderSetOneSpanAfterEach) {
  FifoTimers& q = FifoTimers::For(io, 15ms);
  Owner a(fired, "a"), b(fired, "b"), c(fired, "c");
  a.Set(q);
  io.run_for(3ms);
  b.Set(q);
  c.Set(q);
  RunUntilFired(3);
  EXPECT_EQ(fired, (std::vector<std::string>{"a", "b", "c"}));
  for (const Owner* o : {&a, &b, &c}) {
    ASSERT_EQ(o->at.size(), 1u);
    EXPECT_GE(o->at[0], o->due[0]) << o->name << " fired early";
    EXPECT_FALSE(o->entry.Set());
  }
}

// Removing the front leaves a timer set for nothing; the entries behind it still fire,
// and a removed entry never does. Setting one again moves it to the back.
TEST_F(FifoTimersTest, RemovedEntriesDoNotFireAndSetAgainGoesToTheBack) {
  FifoTimers& q = FifoTimers::For(io, 10ms);
  Owner a(fired, "a"), b(fired, "b"), c(fired, "c"), d(fired, "d");
  a.Set(q);
  b.Set(q);
  c.Set(q);
  d.Set(q);
  a.entry.Remove();
  c.entry.Remove();
  b.Set(q);  // now behind d
  EXPECT_FALSE(a.entry.Set());
  RunUntilFired(2);
  io.run_for(30ms);
  EXPECT_EQ(fired, (std::vector<std::string>{"d", "b"}));
}

TEST_F(FifoTimersTest, AnOwnerMaySetItsEntryAgainWhenItFires) {
  FifoTimers& q = FifoTimers::For(io, 2ms);
  Owner a(fired, "a"), b(fired, "b");
  a.again = 4;
  a.Set(q);
  b.Set(q);
  RunUntilFired(6);
  EXPECT_EQ(fired, (std::vector<std::string>{"a", "b", "a", "a", "a", "a"}));
  ASSERT_EQ(a.at.size(), 5u);
  for (std::size_t i = 0; i < a.at.size(); ++i) EXPECT_GE(a.at[i], a.due[i]) << i;
}

TEST_F(FifoTimersTest, OneQueuePerSpanAndContext) {
  asio::io_context other;
  FifoTimers& q = FifoTimers::For(io, 5ms);
  EXPECT_EQ(&FifoTimers::For(io, 5ms), &q);
  EXPECT_NE(&FifoTimers::For(io, 6ms), &q);
  EXPECT_NE(&FifoTimers::For(other, 5ms), &q);
  EXPECT_EQ(q.Span(), 5ms);
}

// Entries of owners that outlive the io_context are taken out when it goes, and going
// later themselves touches nothing of it.
TEST(FifoTimersEnd, EntriesOutlivingTheirContextAreLeftOut) {
  std::vector<std::string> fired;
  auto owner = std::make_unique<Owner>(fired, "late");
  {
    asio::io_context io;
    owner->Set(FifoTimers::For(io, 1h));
    EXPECT_TRUE(owner->entry.Set());
  }
  EXPECT_FALSE(owner->entry.Set());
  owner.reset();
  EXPECT_TRUE(fired.empty());
}

}  // namespace
}  // namespace ahu::tcp
