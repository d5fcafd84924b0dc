// The session's hand-off queue: producers waiting behind an exchange are taken one per
// exchange, and one whose caller gives up leaves the queue without its frame being
// written, while those behind it still go out.
#include <asio/experimental/awaitable_operators.hpp>

#include "base/tcp/timer.h"
#include "tests/server/session/harness.h"

namespace ahu::testing {
namespace {

using HandOffTest = ServerTest;
using namespace asio::experimental::awaitable_operators;

TEST_F(HandOffTest, AProducerThatGivesUpIsLeftOutAndTheOthersAreTakenInTurn) {
  auto timings = Timings();
  timings.client.pollInterval = std::chrono::hours(1);  // only the frames handed over below go out
  StartServer(timings);
  loop.Run([this]() -> asio::awaitable<void> {
    Terminal t(io);
    auto registration = Register(t, "T1");
    CO_ASSERT(co_await std::move(registration));  // the loop now waits for the poll's answer
    auto session = srv->GetClient("T1");
    std::optional<Error> first, second;
    std::optional<bool> gaveUp;
    auto submit = [](std::shared_ptr<server::Client> s, Frame f,
                     std::optional<Error>& out) -> asio::awaitable<void> {
      auto handoff = s->Submit(std::move(f));
      out = co_await std::move(handoff);
    };
    asio::co_spawn(io, submit(session, Frame{0x02, 0x10, 0x01}, first), asio::detached);
    // The second producer waits for its hand-off or 1 s, whichever comes first.
    asio::co_spawn(
        io,
        [](std::shared_ptr<server::Client> s, std::optional<bool>& out) -> asio::awaitable<void> {
          tcp::Timer patience(tcp::ContextExecutor(co_await asio::this_coro::executor), 1s);
          auto handoff = s->Submit(Frame{0x02, 0x10, 0x02});
          auto wait = patience.async_wait(asio::use_awaitable);
          auto race = std::move(handoff) || std::move(wait);
          auto result = co_await std::move(race);
          out = result.index() == 1;
        }(session, gaveUp),
        asio::detached);
    asio::co_spawn(io, submit(session, Frame{0x02, 0x10, 0x03}, second), asio::detached);

    auto untilGaveUp = loop.Until([&] { return gaveUp.has_value(); });
    CO_ASSERT(co_await std::move(untilGaveUp));
    EXPECT_TRUE(*gaveUp);
    EXPECT_FALSE(first.has_value());  // all three waited behind the exchange

    // One frame per exchange, each after the answer wait (5 s) before it: the first, then
    // the third; the frame of the producer that gave up is never written.
    std::vector<Bytes> written;
    const auto end = Clock::now() + 15s;
    while (written.size() < 2 && Clock::now() < end) {
      auto readWritten = t.Read(1s);
      auto got = co_await std::move(readWritten);
      if (!got.bytes.empty()) written.push_back(got.bytes);
    }
    EXPECT_EQ(written, (std::vector<Bytes>{{0x02, 0x10, 0x01}, {0x02, 0x10, 0x03}}));
    auto readMore = t.Read(10s);
    auto more = co_await std::move(readMore);
    EXPECT_TRUE(more.bytes.empty());
    CO_ASSERT(first.has_value() && second.has_value());
    EXPECT_FALSE(*first);
    EXPECT_FALSE(*second);
  }());
}

}  // namespace
}  // namespace ahu::testing
