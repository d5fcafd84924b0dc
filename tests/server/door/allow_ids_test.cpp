// Server.AllowIds on the device server, on simulated time: a registration the list does
// not allow is closed with no devLogin and no registry entry; a list read again that no
// longer allows a registered identifier closes every session of it, as any close (one
// devLogout, by the last of them).
#include <filesystem>
#include <fstream>
#include <string>

#include "metrics/gateway.h"
#include "tests/server/door/with_door.h"

namespace ahu::testing {
namespace {

uint64_t Refused() {
  return metrics::Gateway().terminalsRefused[metrics::Index(metrics::Refusal::NotAllowed)]->Value();
}

class AllowIdsTest : public WithDoor<ServerTest> {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    file_ =
        std::filesystem::temp_directory_path() / ("ahu-allow-ids-" + std::to_string(::getpid()));
    Write("AHU-1\nsite/*\n");
    server::DoorSettings door;
    door.allowIds = file_.string();
    StartWithDoor(door);
  }
  void TearDown() override {
    std::filesystem::remove(file_);
    ServerTest::TearDown();
  }
  void Write(const std::string& text) {
    std::ofstream(file_.string() + ".new") << text;
    std::filesystem::rename(file_.string() + ".new", file_);
  }
  // Whether the gateway ends the connection within `wait`, whatever it wrote before.
  asio::awaitable<bool> EndedWithin(Terminal& t, Clock::duration wait) {
    const auto end = Clock::now() + wait;
    while (Clock::now() < end) {
      auto readOp = t.Read(end - Clock::now());
      auto got = co_await std::move(readOp);
      if (got.error == asio::error::eof || got.error == asio::error::connection_reset)
        co_return true;
      if (got.error == asio::error::timed_out) co_return false;
    }
    co_return false;
  }

  std::filesystem::path file_;
};

TEST_F(AllowIdsTest, ARegistrationNotInTheListIsClosedAndNeverAnnounced) {
  loop.Run([&]() -> asio::awaitable<void> {
    const uint64_t before = Refused();
    Terminal allowed(io), pattern(io), stranger(io);
    auto first = Register(allowed, "AHU-1");
    CO_ASSERT(co_await std::move(first));
    auto second = Register(pattern, "site/3");
    CO_ASSERT(co_await std::move(second));
    auto connectStranger = Connect(stranger, "AHU-9");
    co_await std::move(connectStranger);
    auto strangerEnded = EndedWithin(stranger, 30s);  // its first poll comes at 10 s
    EXPECT_TRUE(co_await std::move(strangerEnded));
    EXPECT_EQ(Refused(), before + 1);
    EXPECT_EQ(srv->GetClient("AHU-9"), nullptr);
    for (const auto& call : gateway.Calls()) EXPECT_NE(call.id, "AHU-9") << call.kind;
    EXPECT_EQ(gateway.Of("login").size(), 2u);
    EXPECT_TRUE(Logged("registration of AHU-9 refused: not in Server.AllowIds"));
    // The others go on.
    auto allowedEnded = EndedWithin(allowed, 1s);
    EXPECT_FALSE(co_await std::move(allowedEnded));
    EXPECT_NE(srv->GetClient("AHU-1"), nullptr);
  }());
}

TEST_F(AllowIdsTest, AListReadAgainClosesTheSessionsItNoLongerAllows) {
  loop.Run([&]() -> asio::awaitable<void> {
    Terminal older(io), newer(io), other(io);
    auto first = Register(older, "AHU-1");
    CO_ASSERT(co_await std::move(first));
    auto second = Register(newer, "AHU-1");  // a second session of the identifier
    CO_ASSERT(co_await std::move(second));
    auto third = Register(other, "site/3");
    CO_ASSERT(co_await std::move(third));

    srv->CheckAllowIds();  // unchanged: nothing happens
    auto olderKept = EndedWithin(older, 1s);
    EXPECT_FALSE(co_await std::move(olderKept));

    Write("site/*\n");
    srv->CheckAllowIds();
    auto olderEnded = EndedWithin(older, 1s);
    EXPECT_TRUE(co_await std::move(olderEnded));
    auto newerEnded = EndedWithin(newer, 1s);
    EXPECT_TRUE(co_await std::move(newerEnded));
    auto untilGone = loop.Until([&] { return gateway.Of("logout").size() == 1; });
    CO_ASSERT(co_await std::move(untilGone));
    auto settle = Sleep(1s);
    co_await std::move(settle);
    EXPECT_EQ(gateway.Of("logout").size(), 1u);  // by the last session of AHU-1 only
    EXPECT_EQ(gateway.Of("logout")[0].id, "AHU-1");
    EXPECT_EQ(srv->GetClient("AHU-1"), nullptr);
    EXPECT_TRUE(Logged("Server.AllowIds no longer allows 2 registered session(s): closing them"));
    auto otherKept = EndedWithin(other, 1s);
    EXPECT_FALSE(co_await std::move(otherKept));
    EXPECT_NE(srv->GetClient("site/3"), nullptr);

    // Back in the list: it registers again.
    Write("site/*\nAHU-1\n");
    srv->CheckAllowIds();
    Terminal again(io);
    auto back = Register(again, "AHU-1");
    EXPECT_TRUE(co_await std::move(back));
  }());
}

}  // namespace
}  // namespace ahu::testing
