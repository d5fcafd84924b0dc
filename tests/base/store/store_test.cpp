// The store on a real file: order, reads, removal at any moment, restart with a backlog,
// the size limit and its warning, a writer that falls behind, a disk that fills up.
#include "base/store/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "tests/base/store/support.h"
#include "tests/support/log_capture.h"

namespace ahu::store {
namespace {

using namespace ahu::testing;

class StoreTest : public ::testing::Test {
 protected:
  Options Opts() { return TestOptions(dir_.path(), inbox_); }

  std::unique_ptr<Store> OpenStore(Options options) {
    options.onCommitted = [this](uint64_t upTo) { committed_ = std::max(committed_, upTo); };
    auto opened = Store::Open(std::move(options));
    EXPECT_TRUE(opened.store) << opened.error;
    return std::move(opened.store);
  }
  std::unique_ptr<Store> OpenStore() { return OpenStore(Opts()); }

  // Runs completions until everything up to `id` is committed.
  bool WaitCommitted(uint64_t id) {
    return inbox_.RunUntil([&] { return committed_ >= id; });
  }

  std::vector<std::string> Records(std::string_view tag) {
    std::vector<std::string> out;
    for (auto& r : log_.Records()) {
      if (r.find(tag) != std::string::npos) out.push_back(r);
    }
    return out;
  }

  TempDir dir_;
  Inbox inbox_;
  uint64_t committed_ = 0;
  ahu::testing::LogCapture log_;
};

TEST_F(StoreTest, KeepsMessagesAsTheyWereAppendedInOrder) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  std::vector<Message> expected;
  for (uint64_t i = 1; i <= 3000; ++i) {
    Message m{i, "s", PayloadFor(i), 1};
    if (i == 7) m.payload.clear();                         // an empty payload
    if (i == 8) m.payload = std::string("a\0b\0\xff", 5);  // bytes, not text
    if (i == 9) m.payload = std::string(100'000, 'x');     // larger than a page
    if (i == 10) m.topic = "a/b/c";
    if (i % 3 == 0) m.qos = 0;
    expected.push_back(m);
    const auto appended = store->Append(m.topic, m.payload, m.qos);
    ASSERT_EQ(appended.id, i);
    ASSERT_TRUE(appended.stored);
  }
  const std::vector<Message> got = ReadAll(*store, inbox_, 128);
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].id, expected[i].id);
    EXPECT_EQ(got[i].topic, expected[i].topic);
    EXPECT_EQ(got[i].payload, expected[i].payload);
    EXPECT_EQ(got[i].qos, expected[i].qos);
  }
  EXPECT_EQ(store->GetStats().appended, 3000u);
}

TEST_F(StoreTest, AReadCoversEverythingAppendedBeforeIt) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  for (int i = 0; i < 10; ++i) store->Append("s", PayloadFor(i + 1), 1);
  struct Case {
    uint64_t after;
    std::size_t count;
    std::vector<uint64_t> ids;
    uint64_t scannedUpTo;
  };
  // Asked for at once, before any commit: each read waits for the messages before it.
  const std::vector<Case> cases = {
      {0, 100, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 10},
      {5, 2, {6, 7}, 7},
      {10, 5, {}, 10},
      {3, 0, {}, 3},
  };
  std::vector<std::optional<ReadResult>> results(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    store->Read(cases[i].after, cases[i].count, [&, i](ReadResult r) { results[i] = r; });
  }
  ASSERT_TRUE(inbox_.RunUntil([&] {
    return std::all_of(results.begin(), results.end(), [](auto& r) { return r.has_value(); });
  }));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(results[i]->ok);
    EXPECT_EQ(IdsOf(results[i]->messages), cases[i].ids);
    EXPECT_EQ(results[i]->scannedUpTo, cases[i].scannedUpTo);
  }
}

TEST_F(StoreTest, ABacklogSurvivesARestartAndIdsGoOn) {
  {
    auto store = OpenStore();
    ASSERT_TRUE(store);
    for (uint64_t i = 1; i <= 5000; ++i) store->Append("s", PayloadFor(i), 1);
    ASSERT_TRUE(WaitCommitted(5000));
    for (uint64_t i = 1; i <= 1000; ++i) store->Remove(i);  // forwarded before the restart
    store->Append("s", PayloadFor(5001), 1);
    ASSERT_TRUE(WaitCommitted(5001));
  }
  committed_ = 0;
  auto store = OpenStore();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->LastIdAtOpen(), 5001u);
  EXPECT_EQ(store->GetStats().messages, 4001u);
  EXPECT_GT(store->GetStats().bytes, 4001u * 600);
  const auto got = ReadAll(*store, inbox_);
  ASSERT_EQ(got.size(), 4001u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].id, 1001 + i);
    ASSERT_EQ(got[i].payload, PayloadFor(got[i].id));
  }
  EXPECT_EQ(store->Append("s", "new", 1).id, 5002u);
}

TEST_F(StoreTest, ClosingCommitsWhatWaits) {
  {
    Options o = Opts();
    o.batchDelay = std::chrono::hours(1);  // the second batch would come only an hour later
    auto store = OpenStore(o);
    ASSERT_TRUE(store);
    store->Append("s", PayloadFor(1), 1);
    ASSERT_TRUE(WaitCommitted(1));
    for (uint64_t i = 2; i <= 100; ++i) store->Append("s", PayloadFor(i), 1);
  }
  auto store = OpenStore();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->GetStats().messages, 100u);
}

TEST_F(StoreTest, AMessageRemovedBeforeItsBatchIsNeverWritten) {
  Options o = Opts();
  o.batchDelay = 500ms;
  auto store = OpenStore(o);
  ASSERT_TRUE(store);
  store->Append("s", PayloadFor(1), 1);  // the first batch goes at once
  ASSERT_TRUE(WaitCommitted(1));
  // The next batch is due 500 ms after the first: these are removed before it.
  for (uint64_t i = 2; i <= 51; ++i) {
    store->Append("s", PayloadFor(i), 1);
    store->Remove(i);
  }
  store->Append("s", PayloadFor(52), 1);
  ASSERT_TRUE(WaitCommitted(52));
  const Stats stats = store->GetStats();
  EXPECT_EQ(stats.written, 2u);
  EXPECT_EQ(stats.removed, 50u);
  EXPECT_EQ(stats.messages, 2u);
  EXPECT_EQ(IdsOf(ReadAll(*store, inbox_)), (std::vector<uint64_t>{1, 52}));
}

TEST_F(StoreTest, AMessageRemovedAfterItsCommitIsDeleted) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  for (uint64_t i = 1; i <= 50; ++i) store->Append("s", PayloadFor(i), 1);
  ASSERT_TRUE(WaitCommitted(50));
  std::vector<uint64_t> ids;
  for (uint64_t i = 1; i <= 50; ++i) ids.push_back(i);
  ids.erase(ids.begin() + 20);  // 21 stays
  std::shuffle(ids.begin(), ids.end(), std::mt19937(7));
  for (uint64_t id : ids) store->Remove(id);
  for (uint64_t id : {uint64_t{0}, uint64_t{3}, uint64_t{9999}})
    store->Remove(id);  // again, unknown
  store->Append("s", PayloadFor(51), 1);
  ASSERT_TRUE(WaitCommitted(51));
  EXPECT_EQ(IdsOf(ReadAll(*store, inbox_)), (std::vector<uint64_t>{21, 51}));
  EXPECT_EQ(store->GetStats().removed, 49u);
  EXPECT_EQ(store->GetStats().messages, 2u);
}

TEST_F(StoreTest, RemovalAtAnyMomentLeavesNothingBehind) {
  // Acknowledgements three messages behind the appends, whatever batch each one is in:
  // not taken yet, being written, or committed.
  Options o = Opts();
  o.batchDelay = 0us;
  auto store = OpenStore(o);
  ASSERT_TRUE(store);
  const uint64_t n = 20'000;
  for (uint64_t i = 1; i <= n; ++i) {
    store->Append("s", PayloadFor(i, 200), 1);
    if (i > 3) store->Remove(i - 3);
    if (i % 1000 == 0) inbox_.RunPending();
  }
  for (uint64_t i = n - 2; i <= n; ++i) store->Remove(i);
  store->Append("s", "last", 1);
  ASSERT_TRUE(WaitCommitted(n + 1));
  EXPECT_EQ(IdsOf(ReadAll(*store, inbox_)), (std::vector<uint64_t>{n + 1}));
  EXPECT_EQ(store->GetStats().removed, n);
  EXPECT_EQ(store->GetStats().messages, 1u);
  store.reset();
  store = OpenStore();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->GetStats().messages, 1u);
}

// "<count> oldest messages dropped" in a warning record.
uint64_t DroppedIn(const std::string& record) {
  std::smatch m;
  if (!std::regex_search(record, m, std::regex(R"((\d+) oldest messages)"))) return 0;
  return std::stoull(m[1].str());
}

TEST_F(StoreTest, WhenFullTheOldestGoFirstCounted) {
  Options o = Opts();
  o.maxBytes = 256 << 10;
  auto store = OpenStore(o);
  ASSERT_TRUE(store);
  const uint64_t n = 4000;  // about 2.5 MB
  for (uint64_t i = 1; i <= n; ++i) {
    store->Append("s", PayloadFor(i), 1);
    if (i % 500 == 0) {
      ASSERT_TRUE(WaitCommitted(i));  // several batches
    }
  }
  const Stats stats = store->GetStats();
  EXPECT_LE(stats.bytes, o.maxBytes);
  EXPECT_GE(stats.bytes, o.maxBytes * 3 / 4) << "dropped far more than needed";
  const auto got = ReadAll(*store, inbox_);
  ASSERT_FALSE(got.empty());
  // What is left is the newest, with nothing missing in between.
  EXPECT_EQ(got.back().id, n);
  EXPECT_EQ(got.size(), n - got.front().id + 1);
  EXPECT_EQ(stats.messages, got.size());
  EXPECT_EQ(stats.dropped, n - got.size());
  // One warning for all of it: the rest falls within the same minute.
  const auto warnings = Records("[WARN]");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("uplink store full (262144 bytes): "), std::string::npos)
      << warnings[0];
  EXPECT_GT(DroppedIn(warnings[0]), 0u);
  EXPECT_LE(DroppedIn(warnings[0]), stats.dropped);
}

// Milliseconds since midnight of a record's "hh:mm:ss.mmm".
int64_t MillisOf(const std::string& record) {
  const int h = std::stoi(record.substr(11, 2)), m = std::stoi(record.substr(14, 2));
  const int s = std::stoi(record.substr(17, 2)), ms = std::stoi(record.substr(20, 3));
  return ((h * 60 + m) * 60 + s) * 1000 + ms;
}

TEST_F(StoreTest, TheDropWarningComesAtMostOncePerIntervalAndCountsTheRest) {
  Options o = Opts();
  o.maxBytes = 128 << 10;
  o.dropWarningInterval = 400ms;
  auto store = OpenStore(o);
  ASSERT_TRUE(store);
  for (uint64_t i = 1; i <= 1000; ++i) store->Append("s", PayloadFor(i), 1);
  ASSERT_TRUE(WaitCommitted(1000));
  ASSERT_EQ(Records("[WARN]").size(), 1u);
  for (uint64_t i = 1001; i <= 1500; ++i) store->Append("s", PayloadFor(i), 1);
  ASSERT_TRUE(WaitCommitted(1500));
  EXPECT_EQ(Records("[WARN]").size(), 1u);
  // Nothing more happens, yet the drops since the first record are reported.
  ASSERT_TRUE(inbox_.RunUntil([&] { return Records("[WARN]").size() == 2; }, 5s));
  const auto warnings = Records("[WARN]");
  EXPECT_EQ(DroppedIn(warnings[0]) + DroppedIn(warnings[1]), store->GetStats().dropped);
  EXPECT_GE(MillisOf(warnings[1]) - MillisOf(warnings[0]), 399);
}

TEST_F(StoreTest, AWriterThatFallsBehindDropsTheOldestWaiting) {
  Options o = Opts();
  o.batchDelay = 500ms;
  o.maxPendingBytes = 10 << 10;  // 17 messages of 601 bytes
  auto store = OpenStore(o);
  ASSERT_TRUE(store);
  store->Append("s", PayloadFor(1), 1);
  ASSERT_TRUE(WaitCommitted(1));
  for (uint64_t i = 2; i <= 101; ++i) store->Append("s", PayloadFor(i), 1);
  ASSERT_TRUE(WaitCommitted(101));
  std::vector<uint64_t> expected = {1};
  for (uint64_t i = 101 - 16; i <= 101; ++i) expected.push_back(i);
  EXPECT_EQ(IdsOf(ReadAll(*store, inbox_)), expected);
  EXPECT_EQ(store->GetStats().dropped, 100u - 17);
  const auto warnings = Records("[WARN]");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("the disk cannot keep up; "), std::string::npos) << warnings[0];
  // The record may come while the drops still go on: it counts those until then.
  EXPECT_GT(DroppedIn(warnings[0]), 0u);
  EXPECT_LE(DroppedIn(warnings[0]), 83u);
}

TEST_F(StoreTest, AFullDiskEndsTheStoreAndHandsBackWhatWasNotWritten) {
  Options o = Opts();
  o.maxPageCount = 40;  // 160 KB: the "disk" fills after about 230 messages
  std::optional<std::vector<Message>> unwritten;
  o.onFailure = [&](std::vector<Message> m) { unwritten = std::move(m); };
  auto store = OpenStore(o);
  ASSERT_TRUE(store);
  uint64_t lastStored = 0;
  for (uint64_t i = 1; i <= 5000 && !unwritten; ++i) {
    const auto appended = store->Append("s", PayloadFor(i), 1);
    if (appended.stored) lastStored = appended.id;
    if (i % 20 == 0) inbox_.RunUntil([&] { return committed_ >= i || unwritten; });
  }
  ASSERT_TRUE(unwritten) << "the store never filled up";
  EXPECT_TRUE(store->Failed());
  const uint64_t committed = committed_;
  ASSERT_GT(committed, 100u);
  // What was not written comes back whole and in order: everything after the last commit.
  ASSERT_FALSE(unwritten->empty());
  EXPECT_EQ(unwritten->front().id, committed + 1);
  EXPECT_EQ(unwritten->back().id, lastStored);
  for (std::size_t i = 0; i < unwritten->size(); ++i) {
    EXPECT_EQ((*unwritten)[i].id, committed + 1 + i);
    EXPECT_EQ((*unwritten)[i].payload, PayloadFor((*unwritten)[i].id));
  }
  const auto errors = Records("[ERRO]");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("uplink store \"" + (dir_.path() / "uplink.db").string() +
                           "\" failed: database or disk is full; uplink messages are no longer "
                           "kept on disk until the gateway restarts"),
            std::string::npos)
      << errors[0];
  // From now on nothing is stored, and reads say so.
  EXPECT_FALSE(store->Append("s", "late", 1).stored);
  std::optional<ReadResult> read;
  store->Read(0, 10, [&](ReadResult r) { read = std::move(r); });
  ASSERT_TRUE(inbox_.RunUntil([&] { return read.has_value(); }));
  EXPECT_FALSE(read->ok);
  store.reset();
  // What was committed is there at the next start.
  store = OpenStore();
  ASSERT_TRUE(store);
  const auto got = ReadAll(*store, inbox_);
  ASSERT_EQ(got.size(), committed);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].id, i + 1);
}

}  // namespace
}  // namespace ahu::store
