// The status endpoint's deadlines on simulated time: a connection that has not sent its
// whole head by headTimeout after its accept is closed then and not a moment before,
// whatever it sends meanwhile; after an answer to a request that was not read whole, what
// the client still sends is read and dropped for lingerTimeout (a close over unread
// bytes would reset the connection), and only then is the connection closed.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <memory>
#include <string>

#include "base/tcp/timer.h"
#include "ops/status_server.h"
#include "tests/support/run.h"

namespace ahu::testing {
namespace {

using asio::ip::tcp;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

static_assert(std::is_same_v<Clock, ahu::sim::SimClock>, "built on simulated time");

// What a client sends after its connection is accepted: `text` once `after` has passed.
struct Piece {
  Clock::duration after;
  std::string text;
};

struct DeadlineCase {
  const char* name;
  std::vector<Piece> pieces;
  Clock::duration endedAt;  // the end of the server's stream, after the connect
  int status;               // of the answer read before it; 0: none
  // After that end the client sends a byte every 100 ms, from 50 ms on: the first that
  // the server no longer reads (answered by a reset), after the end.
  Clock::duration resetAt;
};

void PrintTo(const DeadlineCase& c, std::ostream* os) { *os << c.name; }

class StatusDeadlines : public ::testing::TestWithParam<DeadlineCase> {
 protected:
  void SetUp() override {
    ops::StatusLimits limits;
    limits.headTimeout = 2s;
    limits.lingerTimeout = 1s;
    limits.maxRequestHead = 1024;
    server_ = std::make_unique<ops::StatusServer>(io_, "127.0.0.1:0", ops::StatusSources{}, limits);
    const Error err = loop_.Run([](ops::StatusServer& s) -> asio::awaitable<Error> {
      auto listenOp = s.Listen();
      co_return co_await std::move(listenOp);
    }(*server_));
    ASSERT_FALSE(err) << err.Text();
    asio::co_spawn(io_, server_->Serve(), asio::detached);
  }
  void TearDown() override {
    server_->Close();
    loop_.RunFor(10ms);
  }

  asio::io_context io_;
  Loop loop_{io_};
  std::unique_ptr<ops::StatusServer> server_;
};

// The client: connects, sends its pieces on time, reads until the server's stream ends,
// then sends a byte every 100 ms until the server resets the connection.
struct Seen {
  Clock::duration endedAt{};
  std::string answer;
  Clock::duration resetAt{};
};

asio::awaitable<Seen> Client(uint16_t port, std::vector<Piece> pieces) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::socket s(executor);
  auto connectOp =
      s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  co_await std::move(connectOp);
  s.set_option(tcp::no_delay(true));
  const auto start = Clock::now();
  Seen seen;
  auto reader = [](tcp::socket& s, Seen& seen, Clock::time_point start) -> asio::awaitable<void> {
    char buf[4096];
    for (;;) {
      auto readOp = s.async_read_some(asio::buffer(buf), kNoThrow);
      auto [ec, n] = co_await std::move(readOp);
      if (ec) break;
      seen.answer.append(buf, n);
    }
    seen.endedAt = Clock::now() - start;
  };
  // The reader's end wakes the wait below.
  auto done = std::make_shared<bool>(false);
  ahu::tcp::Timer ended(ahu::tcp::ContextExecutor(executor), Clock::time_point::max());
  asio::co_spawn(executor, reader(s, seen, start), [done, &ended](std::exception_ptr) {
    *done = true;
    ended.cancel();
  });
  for (const Piece& p : pieces) {
    auto sleepOp = Sleep(start + p.after - Clock::now());
    co_await std::move(sleepOp);
    if (*done) break;
    auto writeOp = asio::async_write(s, asio::buffer(p.text), kNoThrow);
    co_await std::move(writeOp);
  }
  if (!*done) {
    asio::error_code ignored;
    auto waitOp = ended.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_await std::move(waitOp);
  }
  const auto end = start + seen.endedAt;
  s.non_blocking(true);
  for (auto next = end + 50ms; next < end + 10s; next += 100ms) {
    auto sleepOp = Sleep(next - Clock::now());
    co_await std::move(sleepOp);
    asio::error_code ec;
    s.send(asio::buffer("x", 1), 0, ec);
    auto settleOp = Sleep(1ms);  // the reset, if one comes, lands meanwhile
    co_await std::move(settleOp);
    // A reset after the server's end of stream shows as the socket's pending error.
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &error, &size);
    if (ec || error != 0) {
      seen.resetAt = next - end;
      break;
    }
  }
  co_return seen;
}

TEST_P(StatusDeadlines, ClosesExactlyWhenDue) {
  const DeadlineCase& c = GetParam();
  const Seen seen = loop_.Run(Client(server_->Port(), c.pieces));
  using std::chrono::milliseconds;
  EXPECT_EQ(std::chrono::duration_cast<milliseconds>(seen.endedAt),
            std::chrono::duration_cast<milliseconds>(c.endedAt));
  EXPECT_EQ(std::chrono::duration_cast<milliseconds>(seen.resetAt),
            std::chrono::duration_cast<milliseconds>(c.resetAt));
  if (c.status == 0) {
    EXPECT_EQ(seen.answer, "");
  } else {
    EXPECT_EQ(seen.answer.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << seen.answer;
  }
}

const std::string kProbe = "GET /healthz HTTP/1.1\r\n\r\n";
const std::string kTooLarge = "GET / HTTP/1.1\r\nX: " + std::string(2000, 'a');

INSTANTIATE_TEST_SUITE_P(
    Cases, StatusDeadlines,
    ::testing::Values(
        DeadlineCase{"nothing_sent", {}, 2s, 0, 50ms},
        // Bytes that come do not move the deadline: it counts from the accept.
        DeadlineCase{"a_head_sent_slowly",
                     {{0s, "GET /hea"}, {1s, "lthz HTTP/1.1\r\n"}, {1900ms, "Host: x\r\n"}},
                     2s,
                     0,
                     50ms},
        DeadlineCase{"the_head_ends_just_in_time",
                     {{0s, "GET /healthz HTTP/1.1\r\n"}, {1999ms, "\r\n"}},
                     1999ms,
                     200,
                     50ms},
        DeadlineCase{"a_probe_at_once", {{0s, kProbe}}, 0s, 200, 50ms},
        // The answer first; what follows is read for lingerTimeout.
        DeadlineCase{"a_head_too_large", {{0s, kTooLarge}}, 0s, 431, 1050ms},
        DeadlineCase{
            "a_body_after_the_head", {{0s, "GET /healthz HTTP/1.1\r\n\r\nbody"}}, 0s, 200, 1050ms}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ahu::testing
