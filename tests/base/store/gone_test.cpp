// A store whose file leaves its path while the gateway runs (its directory removed by an
// operator or a clean-up job). SQLite goes on writing the open file, which no longer has
// a name: the next write notices, says so, and ends the store's use; the messages the
// file held, not yet removed, go back with the unwritten ones, so none is lost.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/store/store.h"
#include "tests/base/store/support.h"
#include "tests/support/log_capture.h"

namespace ahu::store {
namespace {

using namespace ahu::testing;

struct GoneCase {
  std::string name;
  std::function<void(const fs::path& dir)> takeAway;
  std::string reason;
};

const std::vector<GoneCase> kGoneCases = {
    {"DirectoryRemoved", [](const fs::path& dir) { fs::remove_all(dir); },
     "its directory was removed"},
    {"FileRemoved",
     [](const fs::path& dir) {
       for (const char* name : {"uplink.db", "uplink.db-wal"}) fs::remove(dir / name);
     },
     "its file was removed"},
    {"FileReplaced",
     [](const fs::path& dir) {
       std::FILE* f = std::fopen((dir / "other").c_str(), "w");
       std::fclose(f);
       fs::rename(dir / "other", dir / "uplink.db");
     },
     "its file was replaced"},
};

// What comes next after the path has gone: an append, or the removal of an acknowledged
// message (which then is not handed back).
enum class NextWrite { Append, Remove };

struct Param {
  GoneCase gone;
  NextWrite next;
};

void PrintTo(const Param& p, std::ostream* os) {
  *os << p.gone.name << (p.next == NextWrite::Append ? " then Append" : " then Remove");
}

class StoreGone : public ::testing::TestWithParam<Param> {
 protected:
  std::unique_ptr<Store> Open(uint64_t maxPendingBytes = uint64_t{256} << 20) {
    Options options = TestOptions(dir_, inbox_);
    options.maxPendingBytes = maxPendingBytes;
    options.onCommitted = [this](uint64_t upTo) { committed_ = std::max(committed_, upTo); };
    options.onFailure = [this](std::vector<Message> unwritten) { handedBack_ = IdsOf(unwritten); };
    auto opened = Store::Open(std::move(options));
    EXPECT_TRUE(opened.store) << opened.error;
    return std::move(opened.store);
  }

  // Appends messages `from`..`to`, each committed before the next.
  void AppendCommitted(Store& store, uint64_t from, uint64_t to) {
    for (uint64_t id = from; id <= to; ++id) {
      ASSERT_EQ(store.Append("s", PayloadFor(id), 1).id, id);
      ASSERT_TRUE(inbox_.RunUntil([&] { return committed_ >= id; }));
    }
  }

  std::vector<std::string> Errors() const {
    std::vector<std::string> out;
    for (const std::string& r : log_.Records()) {
      if (r.find("[ERRO]") != std::string::npos) out.push_back(r.substr(0, r.find('\n')));
    }
    return out;
  }

  TempDir scratch_;
  fs::path dir_ = scratch_.path() / "store";
  Inbox inbox_;
  uint64_t committed_ = 0;
  std::optional<std::vector<uint64_t>> handedBack_;
  LogCapture log_;
};

TEST_P(StoreGone, IsNoticedAtTheNextWriteAndNothingIsLost) {
  const Param& p = GetParam();
  auto store = Open();
  ASSERT_TRUE(store);
  AppendCommitted(*store, 1, 5);
  // 1 and 2 acknowledged and deleted from the file.
  store->Remove(1);
  store->Remove(2);
  ASSERT_TRUE(inbox_.RunUntil([&] { return store->GetStats().messages == 3; }));
  EXPECT_FALSE(store->Failed());

  p.gone.takeAway(dir_);
  std::vector<uint64_t> expected;
  if (p.next == NextWrite::Append) {
    EXPECT_TRUE(store->Append("s", PayloadFor(6), 1).stored);
    expected = {3, 4, 5, 6};
  } else {
    store->Remove(3);  // acknowledged: not handed back
    expected = {4, 5};
  }
  ASSERT_TRUE(inbox_.RunUntil([&] { return handedBack_.has_value(); }));
  EXPECT_EQ(*handedBack_, expected);
  EXPECT_TRUE(store->Failed());
  EXPECT_FALSE(store->Append("s", PayloadFor(7), 1).stored);

  const std::vector<std::string> errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  const std::string said = "[ERRO] uplink store \"" + (dir_ / "uplink.db").string() +
                           "\" failed: " + p.gone.reason +
                           "; uplink messages are no longer kept on disk until the gateway "
                           "restarts; the " +
                           std::to_string(expected.size() - (p.next == NextWrite::Append)) +
                           " it held that were not yet acknowledged are kept in memory";
  EXPECT_NE(errors[0].find(said), std::string::npos) << errors[0];
}

std::vector<Param> AllParams() {
  std::vector<Param> out;
  for (const GoneCase& c : kGoneCases) {
    for (NextWrite next : {NextWrite::Append, NextWrite::Remove}) out.push_back({c, next});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreGone, ::testing::ValuesIn(AllParams()), [](const auto& info) {
  return info.param.gone.name +
         (info.param.next == NextWrite::Append ? "ThenAppend" : "ThenRemove");
});

// What the removed file held goes back in memory bounded as the writer's backlog is: the
// newest, the older ones dropped and counted.
TEST_F(StoreGone, WhatTheFileHeldGoesBackBounded) {
  const std::size_t message = PayloadFor(1).size() + 1;  // payload and topic
  auto store = Open(3 * message);
  ASSERT_TRUE(store);
  AppendCommitted(*store, 1, 10);
  fs::remove_all(dir_);
  store->Remove(10);
  ASSERT_TRUE(inbox_.RunUntil([&] { return handedBack_.has_value(); }));
  EXPECT_EQ(*handedBack_, (std::vector<uint64_t>{7, 8, 9}));
  const std::vector<std::string> errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("the 3 it held that were not yet acknowledged are kept in memory (6 "
                           "older ones dropped, beyond " +
                           std::to_string(3 * message) + " bytes)"),
            std::string::npos)
      << errors[0];
}

}  // namespace
}  // namespace ahu::store
