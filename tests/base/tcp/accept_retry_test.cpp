#include "base/tcp/accept_retry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <optional>
#include <vector>

#include "base/tcp/listener.h"
#include "tests/support/log_capture.h"
#include "tests/support/run.h"

namespace ahu::tcp {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

std::error_code Errno(int value) { return {value, std::system_category()}; }

TEST(AcceptRetryTest, TemporaryErrorsAreTheResourceHandshakeNetworkAndFirewallOnes) {
  const struct {
    std::error_code ec;
    bool temporary;
  } cases[] = {
      {std::make_error_code(std::errc::too_many_files_open), true},
      {std::make_error_code(std::errc::too_many_files_open_in_system), true},
      {std::make_error_code(std::errc::no_buffer_space), true},
      {std::make_error_code(std::errc::not_enough_memory), true},
      {asio::error::connection_aborted, true},
      {asio::error::no_descriptors, true},  // Asio's own name for EMFILE
      // Network errors pending on the new connection, which accept(2) hands on.
      {Errno(ENETDOWN), true},
      {Errno(EPROTO), true},
      {Errno(ENOPROTOOPT), true},
      {Errno(EHOSTDOWN), true},
      {Errno(ENONET), true},
      {Errno(EHOSTUNREACH), true},
      {Errno(EOPNOTSUPP), true},
      {Errno(ENETUNREACH), true},
      {asio::error::network_down, true},
      {asio::error::host_unreachable, true},
      {std::make_error_code(std::errc::protocol_error), true},
      // A firewall rule.
      {Errno(EPERM), true},
      {asio::error::no_permission, true},
      {asio::error::operation_aborted, false},
      {asio::error::bad_descriptor, false},
      {asio::error::invalid_argument, false},
      {asio::error::eof, false},
      {Errno(EACCES), false},
      {Errno(ENOTSOCK), false},
      {std::error_code(ENETDOWN, asio::error::get_misc_category()), false},  // not an errno
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsTemporaryAcceptError(c.ec), c.temporary) << c.ec.message();
  }
}

TEST(AcceptRetryTest, KindsOfFailedAccepts) {
  const std::pair<std::error_code, AcceptError> cases[] = {
      {asio::error::no_descriptors, AcceptError::Descriptors},
      {std::error_code(ENFILE, asio::error::get_system_category()), AcceptError::Descriptors},
      {std::make_error_code(std::errc::too_many_files_open), AcceptError::Descriptors},
      {asio::error::no_buffer_space, AcceptError::Memory},
      {asio::error::no_memory, AcceptError::Memory},
      {asio::error::connection_aborted, AcceptError::Aborted},
      {std::error_code(EPERM, std::system_category()), AcceptError::Other},
      {asio::error::network_down, AcceptError::Other},
      {asio::error::eof, AcceptError::Other},  // another category, though its value is 2
  };
  for (const auto& [ec, kind] : cases) EXPECT_EQ(AcceptErrorKind(ec), kind) << ec.message();
}

TEST(AcceptRetryTest, WaitsDoubleUpToTheLimitAndStartAgainAfterAnAccept) {
  AcceptRetry retry({.firstWait = 5ms, .maxWait = 1000ms, .logEvery = 1s});
  std::vector<int64_t> waits;
  for (int i = 0; i < 10; ++i) waits.push_back(retry.NextWait().count());
  EXPECT_EQ(waits, (std::vector<int64_t>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
  retry.Reset();
  EXPECT_EQ(retry.NextWait(), 5ms);
}

TEST(AcceptRetryTest, LogsTheFirstFailureThenOncePerPeriod) {
  AcceptRetry retry({.logEvery = 1s});
  const auto t0 = AcceptRetry::Clock::now();
  EXPECT_TRUE(retry.ShouldLog(t0));
  EXPECT_FALSE(retry.ShouldLog(t0 + 10ms));
  EXPECT_FALSE(retry.ShouldLog(t0 + 999ms));
  EXPECT_TRUE(retry.ShouldLog(t0 + 1000ms));
  EXPECT_FALSE(retry.ShouldLog(t0 + 1500ms));
}

// Lowers the soft limit of open files and fills every descriptor below it, so that the
// next accept fails with EMFILE; restores both at destruction.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    int probe = ::open("/dev/null", O_RDONLY);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(probe + 8);
    ::close(probe);
    setrlimit(RLIMIT_NOFILE, &low);
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY);
      if (fd < 0) break;
      fillers_.push_back(fd);
    }
  }
  ~NoFreeDescriptors() {
    for (int fd : fillers_) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // Gives one descriptor back.
  void FreeOne() {
    ::close(fillers_.back());
    fillers_.pop_back();
  }
  bool Full() const {
    const int fd = ::open("/dev/null", O_RDONLY);
    if (fd >= 0) ::close(fd);
    return !fillers_.empty() && fd < 0;
  }

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
};

class ListenerAcceptRetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers need descriptors of their own (a pipe for every first check of a
    // dynamic type) and abort when there are none; the normal build runs these.
    GTEST_SKIP() << "needs a process without sanitizers: it takes every descriptor";
#endif
  }

  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 3s) {
    return loop.RunUntil(done, limit);
  }
  void RunFor(std::chrono::milliseconds span) { loop.RunFor(span); }
  // The accept loop's error records.
  std::vector<std::string> ErrorRecords() {
    std::vector<std::string> out;
    for (auto& r : capture.Records())
      if (r.find("[ERRO]") != std::string::npos && r.find("accept tcp") != std::string::npos)
        out.push_back(r);
    return out;
  }
  // What needs a descriptor the first time (the sanitizers' type checks, the stack
  // listing's unwinder) is done once while descriptors are still free.
  static void WarmUp() {
    (void)asio::error_code(asio::error::no_descriptors).message();
    (void)(asio::error_code() == asio::error::in_progress);  // as a blocking connect compares
    log::Errorf("warm-up {}", asio::error_code(asio::error::no_descriptors).message());
  }

  testing::LogCapture capture;
  asio::io_context io;
  testing::Loop loop{io};
  std::vector<Connection> accepted;
};

TEST_F(ListenerAcceptRetryTest, RunningOutOfDescriptorsIsLoggedAndAcceptingGoesOn) {
  log::SetLevel(log::Level::Debug);
  Listener listener(io.get_executor(), "127.0.0.1:0",
                    [this](Connection c) -> asio::awaitable<void> {
                      accepted.push_back(std::move(c));
                      co_return;
                    },
                    {.firstWait = 5ms, .maxWait = 40ms, .logEvery = 10s});
  ASSERT_FALSE(loop.Run(listener.Listen()));
  std::optional<std::error_code> served;
  asio::co_spawn(io, listener.Serve(),
                 [&](std::exception_ptr, std::error_code ec) { served = ec; });

  // Client sockets are opened before the descriptors run out; connecting needs none.
  tcp::socket first(io), second(io);
  first.open(tcp::v4());
  second.open(tcp::v4());
  WarmUp();
  const std::string tooManyFiles = std::make_error_code(std::errc::too_many_files_open).message();
  std::vector<AcceptError> failures;
  listener.OnAcceptFailed([&failures](AcceptError kind) { failures.push_back(kind); });
  {
    NoFreeDescriptors full;
    ASSERT_TRUE(full.Full());
    first.connect(listener.LocalEndpoint());
    ASSERT_TRUE(RunUntil([&] { return !ErrorRecords().empty(); }));
    // Several retries later: still serving, nothing accepted, and one record only.
    RunFor(150ms);
    EXPECT_FALSE(served.has_value());
    EXPECT_TRUE(accepted.empty());
    const auto errors = ErrorRecords();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("accept tcp 127.0.0.1:0: "), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(tooManyFiles), std::string::npos) << errors[0];

    full.FreeOne();
    ASSERT_TRUE(RunUntil([&] { return accepted.size() == 1; }));
  }
  // Every failed accept is reported, all of them as descriptors; one record logged them.
  EXPECT_GE(failures.size(), 2u);
  for (const AcceptError kind : failures) EXPECT_EQ(kind, AcceptError::Descriptors);
  // The loop goes on accepting as before.
  second.connect(listener.LocalEndpoint());
  ASSERT_TRUE(RunUntil([&] { return accepted.size() == 2; }));
  EXPECT_EQ(accepted[1].RemoteAddress(),
            "127.0.0.1:" + std::to_string(second.local_endpoint().port()));

  listener.Close();
  ASSERT_TRUE(RunUntil([&] { return served.has_value(); }));
  EXPECT_EQ(*served, asio::error::operation_aborted);
}

TEST_F(ListenerAcceptRetryTest, CloseEndsTheWaitAfterAFailure) {
  Listener listener(io.get_executor(), "127.0.0.1:0",
                    [](Connection) -> asio::awaitable<void> { co_return; },
                    {.firstWait = 10s, .maxWait = 10s, .logEvery = 10s});
  ASSERT_FALSE(loop.Run(listener.Listen()));
  std::optional<std::error_code> served;
  asio::co_spawn(io, listener.Serve(),
                 [&](std::exception_ptr, std::error_code ec) { served = ec; });
  tcp::socket client(io);
  client.open(tcp::v4());
  WarmUp();
  NoFreeDescriptors full;
  client.connect(listener.LocalEndpoint());
  ASSERT_TRUE(RunUntil([&] { return !ErrorRecords().empty(); }));

  // Serve is in its 10 s wait now; Close must not have to sit it out.
  listener.Close();
  ASSERT_TRUE(RunUntil([&] { return served.has_value(); }, 1s));
  EXPECT_FALSE(IsTemporaryAcceptError(*served)) << served->message();
}

}  // namespace
}  // namespace ahu::tcp
