// The status endpoint over real sockets: its answers, its limits, and that a stuck io
// thread fails /healthz.
#include "ops/status_server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <thread>
#include <utility>

#include "metrics/gateway.h"
#include "metrics/terminals.h"
#include "tests/ops/web_fixture.h"
#include "tools/support-cpp/process.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// How a test client connects: from which loopback address, with how small a receive
// buffer (0: the system's), and how long a read waits.
struct ClientOptions {
  // SO_RCVTIMEO applies to each recv call, so this bounds the wait between two pieces of an answer
  // and not the whole exchange.
  std::chrono::milliseconds timeout = 5s;
  // AF_INET6 connects to ::1, any other value to 127.0.0.1.
  int family = AF_INET;
  const char* source = nullptr;  // an IPv4 loopback address to connect from
  int receiveBuffer = 0;
};

// A connected client socket with a receive timeout.
class Client {
 public:
  Client(uint16_t port, std::chrono::milliseconds timeout = 5s, int family = AF_INET)
      : Client(port, ClientOptions{.timeout = timeout, .family = family}) {}
  // Nothing is thrown when connecting fails: the result is kept in connected_, so a test can also
  // assert that a port refuses connections.
  Client(uint16_t port, const ClientOptions& o) {
    const int family = o.family;
    fd_ = ::socket(family, SOCK_STREAM, 0);
    // A timeval wants whole seconds and the rest in microseconds: 500 ms becomes 0 s and 500000
    // us, 3 s becomes 3 s and 0 us.
    timeval tv{static_cast<time_t>(o.timeout.count() / 1000),
               static_cast<suseconds_t>(o.timeout.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Must come before connect, because TCP settles its window scaling in the handshake and a size
    // set later may not take full effect.
    if (o.receiveBuffer != 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &o.receiveBuffer, sizeof o.receiveBuffer);
    }
    if (o.source != nullptr) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, o.source, &from.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
    if (family == AF_INET6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_loopback;
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
  }
  ~Client() { ::close(fd_); }

  bool connected() const { return connected_; }
  void Send(std::string_view bytes) {
    // MSG_NOSIGNAL keeps a closed peer from ending the test process with SIGPIPE. The result is
    // dropped because some tests go on sending to connections the server has already cut.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    (void)n;
  }
  // Everything until the server closes; `timedOut` when the timeout came first, `reset`
  // when the connection was reset.
  std::string ReadAll(bool* timedOut = nullptr, bool* reset = nullptr) {
    std::string out;
    char buf[65536];
    while (true) {
      // A result of 0 is the orderly end of the stream and -1 a timeout or an error. Either way
      // the bytes received so far are returned, so an empty string means that the server sent
      // nothing.
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      // Both flags are written on the way out whatever happened, so a test can preset the value it
      // does not expect and be sure that the read replaced it.
      if (timedOut) *timedOut = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      if (reset) *reset = n < 0 && errno == ECONNRESET;
      return out;
    }
  }
  // Whether the server has closed this connection (an end of stream or a reset waits).
  bool ClosedByServer() {
    char c;
    // The peek leaves the byte queued for a later ReadAll, and MSG_DONTWAIT makes the question
    // return at once. Unread data counts as open: an answer still waiting gives n == 1 and false,
    // even if the server closed behind it.
    const ssize_t n = ::recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

struct Answer {
  std::string raw;
  int status = 0;
  std::string head;
  std::string body;  // de-chunked when chunked
};

// Splits a complete response into status, head and body. Input without a full head, such as the
// empty string after a timeout, comes back with status 0, so a comparison with a real status fails
// instead of throwing.
Answer Parse(const std::string& raw) {
  Answer a;
  a.raw = raw;
  const auto end = raw.find("\r\n\r\n");
  // "HTTP/1.1 200" is 12 characters long and its status begins at offset 9. The length check keeps
  // the substr below within the string.
  if (raw.size() < 12 || end == std::string::npos) return a;
  a.status = std::stoi(raw.substr(9, 3));
  // Keeps the line end of the last header field and drops the blank line. A search for "Name:
  // value\r\n" therefore works for the last field too, and head + "\r\n" is again all that came
  // before the body.
  a.head = raw.substr(0, end + 2);
  std::string rest = raw.substr(end + 4);
  if (a.head.find("Transfer-Encoding: chunked\r\n") == std::string::npos) {
    a.body = rest;
    return a;
  }
  size_t pos = 0;
  while (true) {
    const auto lineEnd = rest.find("\r\n", pos);
    if (lineEnd == std::string::npos) {
      // The marker makes a body that ended without its zero-size chunk fail a comparison or a JSON
      // parse, where the part received might otherwise pass for whole.
      a.body += "<truncated>";
      return a;
    }
    // Chunk sizes are hexadecimal: "1000" announces 4096 bytes.
    const size_t size = std::stoul(rest.substr(pos, lineEnd - pos), nullptr, 16);
    if (size == 0) return a;
    a.body += rest.substr(lineEnd + 2, size);
    // Skips the size line's end, the data and the line end after the data. For
    // "3\r\nok\n\r\n0\r\n\r\n" the size line ends at 1, the data starts at 3, and the next size
    // line is at 1 + 2 + 3 + 2 = 8.
    pos = lineEnd + 2 + size + 2;
  }
}

class StatusServerTest : public ::testing::Test {
 protected:
  // Set limits_ and webConfig_ before calling this, since both are handed to the server here. Port
  // 0 lets the kernel choose a free port, which the clients learn from Port(). On return the
  // listen attempt is over and listenError_ holds its result.
  void Start(std::string address = "127.0.0.1:0") {
    ahu::ops::StatusSources sources;
    sources.terminals = &table_;
    // Each check is a name and a reason, and an empty reason means that it passed. The name is
    // what the query's exclude refers to.
    sources.readiness = [this] {
      return ahu::ops::Readiness{
          {{"listener", ""}, {"mqtt", ready_ ? "" : "MQTT session not up: reconnecting\n"}}};
    };
    sources.sample = [this] { ++samples_; };
    sources.stuck = [this] {
      return stuck_ ? std::string("terminal io thread 1 has not turned for 5 s\n") : std::string();
    };
    server_ = std::make_unique<ahu::ops::StatusServer>(io_, std::move(address), sources, limits_);
    if (!webConfig_.empty()) {
      const ahu::Error err = server_->UseWebConfig(webConfig_);
      ASSERT_FALSE(err) << err.Text();
    }
    // The coroutine holds this promise by reference, so Start must not return before it is set;
    // the get() at the end sees to that.
    std::promise<ahu::Error> listened;
    // The lambda takes what it needs as parameters because those live on in the coroutine's frame.
    // Captures would belong to the temporary lambda, which is gone at the end of this statement
    // while the coroutine still runs.
    asio::co_spawn(
        io_,
        [](ahu::ops::StatusServer& s, std::promise<ahu::Error>& p) -> asio::awaitable<void> {
          auto listening = s.Listen();
          ahu::Error err = co_await std::move(listening);
          // Reported before serving begins: Start waits for this value, and Serve goes on until
          // the server is closed. After a failed listen Serve is skipped and the coroutine ends.
          p.set_value(err);
          if (!err) {
            auto served = s.Serve();
            co_await std::move(served);
          }
        }(*server_, listened),
        asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    listenError_ = listened.get_future().get();
  }

  // The order matters. Close is posted so that it runs on the io thread, beside the server's own
  // work; dropping the guard lets run() return once that work is done; only after the join is the
  // server destroyed, when no handler can still use it. A second call finds nothing left to do,
  // which the address test relies on.
  void TearDown() override {
    if (server_) asio::post(io_, [this] { server_->Close(); });
    work_.reset();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }

  // Reads until the server closes, which works because the server ends the connection after its
  // answer. Each entry in fields must bring its own "\r\n", as the blank line that ends the head
  // is appended directly.
  Answer Get(const std::string& path, const std::string& method = "GET",
             const std::string& version = "HTTP/1.1", const std::string& fields = "") {
    Client c(server_->Port());
    c.Send(method + " " + path + " " + version + "\r\nHost: test\r\n" + fields + "\r\n");
    return Parse(c.ReadAll());
  }

  asio::io_context io_;
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  // Optional so that TearDown can release it and a later round can put a new one in its place.
  // While it is held, run() does not return for lack of work.
  std::optional<Guard> work_{asio::make_work_guard(io_)};
  ahu::metrics::TerminalTable table_;
  ahu::ops::StatusLimits limits_;
  // Atomic, like the two below, because the test thread and the io thread both touch them.
  std::atomic<bool> ready_{true};
  std::atomic<bool> stuck_{false};
  std::atomic<int> samples_{0};
  std::unique_ptr<ahu::ops::StatusServer> server_;
  std::thread thread_;
  ahu::Error listenError_;
  std::filesystem::path webConfig_;  // none: no web configuration
};

TEST_F(StatusServerTest, HealthAndReadiness) {
  Start();
  ASSERT_FALSE(listenError_) << listenError_.Text();
  const Answer health = Get("/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
  EXPECT_THAT(health.head, HasSubstr("Connection: close\r\n"));

  EXPECT_EQ(Get("/readyz").body, "ready\n");
  ready_ = false;
  const Answer notReady = Get("/readyz");
  EXPECT_EQ(notReady.status, 503);
  EXPECT_EQ(notReady.body, "MQTT session not up: reconnecting\n");
  // The query reaches the readiness: the check left out, or a name it does not know.
  EXPECT_EQ(Get("/readyz?exclude=mqtt").status, 200);
  // An unknown name is refused, so a misspelt exclusion is not mistaken for a passed check.
  EXPECT_EQ(Get("/readyz?exclude=mqt").status, 400);
  ready_ = true;
  EXPECT_EQ(Get("/readyz").status, 200);

  const Answer head = Get("/healthz", "HEAD");
  EXPECT_EQ(head.status, 200);
  // HEAD announces the length that GET would send: "ok\n" is 3 bytes.
  EXPECT_THAT(head.head, HasSubstr("Content-Length: 3\r\n"));
  EXPECT_EQ(head.body, "");
  // Another io thread held up: the io thread that answers says which.
  stuck_ = true;
  const Answer stuck = Get("/healthz");
  EXPECT_EQ(stuck.status, 503);
  EXPECT_EQ(stuck.body, "terminal io thread 1 has not turned for 5 s\n");
  stuck_ = false;
  EXPECT_EQ(Get("/healthz").status, 200);
}

TEST_F(StatusServerTest, MetricsCarryTheGatewaysAndTheProcesssFigures) {
  Start();
  auto row = table_.Open("10.1.1.1:9", {});
  row.Registered("u1", std::chrono::system_clock::now());
  // Opened but never registered, which is why the figures below are 2 connected and 1 registered.
  auto other = table_.Open("10.1.1.2:9", {});
  const Answer m = Get("/metrics");
  EXPECT_EQ(m.status, 200);
  EXPECT_THAT(m.head, HasSubstr("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"));
  // The leading newline ties the match to the start of a line, so the name inside a # HELP or #
  // TYPE line does not count.
  EXPECT_THAT(m.body, HasSubstr("\nahu_gateway_terminals_connected 2\n"));
  EXPECT_THAT(m.body, HasSubstr("\nahu_gateway_terminals_registered 1\n"));
  EXPECT_THAT(m.body, HasSubstr("# TYPE ahu_gateway_poll_lateness_seconds histogram\n"));
  EXPECT_THAT(m.body, HasSubstr("\nprocess_open_fds "));
  // One scrape takes exactly one sample.
  EXPECT_EQ(samples_.load(), 1);
}

// The terminal table's figures and the build's, with no series per unit.
TEST_F(StatusServerTest, MetricsOfTheKnownUnitsAndTheBuild) {
  Start();
  const auto now = std::chrono::system_clock::now();
  std::vector<ahu::metrics::TerminalHandle> online;
  for (int i = 0; i < 3; ++i) {
    online.push_back(table_.Open("10.1.1.1:9", now));
    online.back().Registered("live-unit-" + std::to_string(i), now);
  }
  // Three timeouts in a row on one unit are what the failing figure of 1 below counts.
  for (int f = 0; f < 3; ++f) online[0].Poll(ahu::metrics::PollOutcome::Timeout, now, "t");
  const char* gone[] = {"gone-unit-a", "gone-unit-b"};
  // The handle goes out of scope at the end of each round, which ends the connection with the
  // reason just set. The unit had registered, so it stays known and counts as offline.
  for (const char* id : gone) {
    auto h = table_.Open("10.1.1.2:9", now);
    h.Registered(id, now);
    h.SetCloseReason(ahu::metrics::CloseReason::WriteDeadline);
  }
  // Closed before it registered: it adds to the closes by reason, but not to the known units,
  // which are 3 online + 2 gone = 5.
  auto pending = table_.Open("10.1.1.3:9", now);
  pending.SetCloseReason(ahu::metrics::CloseReason::EndOfStream);
  pending.Close();
  const std::string m = Get("/metrics").body;
  EXPECT_THAT(m, HasSubstr("\nahu_gateway_terminals_known 5\n"));
  ASSERT_GT(table_.Bytes(), 5 * sizeof(ahu::metrics::TerminalRow));
  EXPECT_THAT(
      m, HasSubstr("\nahu_gateway_terminals_known_bytes " + std::to_string(table_.Bytes()) + "\n"));
  EXPECT_THAT(m, HasSubstr("\nahu_gateway_terminals_offline 2\n"));
  EXPECT_THAT(m, HasSubstr("\nahu_gateway_terminals_failing 1\n"));
  EXPECT_THAT(m, HasSubstr("\nahu_gateway_terminal_closes_total{reason=\"write_deadline\"} 2\n"));
  EXPECT_THAT(m, HasSubstr("\nahu_gateway_terminal_closes_total{reason=\"end_of_stream\"} 1\n"));
  // A reason that has not occurred is still exported, with the value 0.
  EXPECT_THAT(m, HasSubstr("\nahu_gateway_terminal_closes_total{reason=\"not_registered\"} 0\n"));
  EXPECT_TRUE(std::regex_search(
      m, std::regex("\nahu_gateway_build_info\\{revision=\"(?:[0-9a-f]+(?:-dirty)?|unknown)\","
                    "version=\"1\\.0\\.0\"\\} 1\n")))
      << m;
  // Both sets of names contain this text, live-unit-0 as well as gone-unit-a, so one search covers
  // them all.
  EXPECT_THAT(m, Not(HasSubstr("unit-")));  // no identifier in any series
}

TEST_F(StatusServerTest, TerminalsAreChunkedJsonOrCloseDelimitedForHttp10) {
  // The 3000 rows cannot fit into one piece of this size, so the list has to cross many chunk
  // borders.
  limits_.chunkBytes = 4096;
  Start();
  std::vector<ahu::metrics::TerminalHandle> rows;
  for (int i = 0; i < 3000; ++i) {
    rows.push_back(table_.Open("10.0.0.1:1", {}));
    rows.back().Registered("t" + std::to_string(i), {});
  }
  const Answer chunked = Get("/terminals");
  EXPECT_EQ(chunked.status, 200);
  EXPECT_THAT(chunked.head, HasSubstr("Transfer-Encoding: chunked\r\n"));
  EXPECT_THAT(chunked.head, HasSubstr("Content-Type: application/json\r\n"));
  const auto parsed = nlohmann::json::parse(chunked.body);
  EXPECT_EQ(parsed["count"], 3000);
  EXPECT_EQ(parsed["terminals"].size(), 3000u);

  // HTTP/1.0 has no chunked coding, so the end of the connection marks the end of the body, and
  // Parse takes everything after the head as it is.
  const Answer old = Get("/terminals", "GET", "HTTP/1.0");
  EXPECT_THAT(old.head, Not(HasSubstr("chunked")));
  EXPECT_EQ(nlohmann::json::parse(old.body)["count"], 3000);
  const Answer head = Get("/terminals", "HEAD");
  EXPECT_EQ(head.raw, head.head + "\r\n");  // the head alone
}

// A gzip body, as zlib decodes it.
std::string Gunzip(const std::string& data) {
  z_stream z{};
  // 15 is the largest window, and adding 16 tells zlib to accept a gzip wrapper only, so a bare
  // zlib stream fails here.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  // Ends at the end of the stream or at the first error. Input that was cut short stops making
  // progress and yields Z_BUF_ERROR, so the check after the loop catches a truncated body too.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

// Every answer with a body decodes to the same bytes with and without gzip; a client
// that does not take it gets none.
TEST_F(StatusServerTest, GzipWhenTheClientTakesIt) {
  limits_.chunkBytes = 4096;
  Start();
  std::vector<ahu::metrics::TerminalHandle> rows;
  for (int i = 0; i < 2000; ++i) {
    rows.push_back(table_.Open("10.0.0.1:1", {}));
    rows.back().Registered("unit-" + std::to_string(i), {});
  }
  // The bodies are compared byte for byte, so the table must stay unchanged between the two
  // requests for a path.
  for (const char* path : {"/terminals", "/terminals?state=online", "/terminals?sort=id&limit=500",
                           "/terminals/unit-7", "/"}) {
    SCOPED_TRACE(path);
    const Answer plain = Get(path);
    const Answer gzip = Get(path, "GET", "HTTP/1.1", "Accept-Encoding: gzip\r\n");
    ASSERT_EQ(plain.status, 200);
    ASSERT_EQ(gzip.status, 200);
    EXPECT_THAT(plain.head, Not(HasSubstr("Content-Encoding")));
    EXPECT_THAT(gzip.head, HasSubstr("Content-Encoding: gzip\r\n"));
    EXPECT_THAT(gzip.head, HasSubstr("Vary: Accept-Encoding\r\n"));
    EXPECT_EQ(Gunzip(gzip.body), plain.body);
    EXPECT_LT(gzip.body.size(), plain.body.size());
  }
  // /metrics changes between two scrapes: its gzip body is a metrics text all the same.
  const Answer metrics = Get("/metrics", "GET", "HTTP/1.1", "Accept-Encoding: gzip\r\n");
  EXPECT_THAT(metrics.head, HasSubstr("Content-Encoding: gzip\r\n"));
  EXPECT_THAT(Gunzip(metrics.body), HasSubstr("\nahu_gateway_terminals_registered 2000\n"));
  // HTTP/1.0 ends the streamed gzip body with the connection.
  const Answer old = Get("/terminals", "GET", "HTTP/1.0", "Accept-Encoding: gzip\r\n");
  EXPECT_EQ(nlohmann::json::parse(Gunzip(old.body))["count"], 2000);
}

TEST_F(StatusServerTest, OneUnitByItsKey) {
  Start();
  // The length is given so that the bytes are taken exactly: A, slash, 0x01, space, percent and
  // 0xFF. Each of them but the A needs escaping in a path, which gives A%2F%01%20%25%FF.
  const std::string odd("A/\x01 %\xff", 6);
  auto row = table_.Open("10.1.1.1:9", {});
  row.Registered(odd, std::chrono::system_clock::now());
  const Answer list = Get("/terminals");
  const auto key = nlohmann::json::parse(list.body)["terminals"][0]["key"].get<std::string>();
  EXPECT_EQ(key, "A%2F%01%20%25%FF");
  const Answer unit = Get("/terminals/" + key);
  EXPECT_EQ(unit.status, 200);
  EXPECT_THAT(unit.head, HasSubstr("Content-Type: application/json\r\n"));
  EXPECT_EQ(nlohmann::json::parse(unit.body)["terminal"]["key"], key);
  const Answer head = Get("/terminals/" + key, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // The beginning of a registered id, an empty key and an escape that is not hexadecimal all name
  // no unit.
  for (const char* path : {"/terminals/A", "/terminals/", "/terminals/%zz"}) {
    EXPECT_EQ(Get(path).status, 404) << path;
  }
  const Answer bad = Get("/terminals?state=gone");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "state is one of online, offline, failing\n");
}

// A web configuration with users: every answer but the probes' asks for credentials; the
// file is read again when it changes.
TEST_F(StatusServerTest, PasswordsFromTheWebConfiguration) {
  ahu::support::TempDir dir;
  webConfig_ = dir.path() / "web.yml";
  // Written before Start, which loads it. The temporary stream closes at the end of the statement,
  // so the file is complete by then.
  std::ofstream(webConfig_) << "basic_auth_users:\n  prom: " << ahu::testing::Bcrypt("s3cret")
                            << "\n";
  // With no interval between checks of the file, the changes below are picked up without a long
  // wait.
  limits_.webConfigCheck = 0ms;
  Start();
  const std::string prom = "Authorization: Basic cHJvbTpzM2NyZXQ=\r\n";  // prom:s3cret
  const std::string wrong = "Authorization: Basic cHJvbTpub3Bl\r\n";     // prom:nope
  struct Case {
    const char* path;
    std::string fields;
    int status;
  };
  // Only the two probes answer without credentials, and wrong ones do not hurt them. An unknown
  // path gives 401 without a password and 404 with one, so credentials are checked before the path
  // is.
  const Case cases[] = {
      {"/healthz", "", 200},    {"/readyz", "", 200},      {"/", "", 401},
      {"/metrics", "", 401},    {"/terminals", "", 401},   {"/terminals/x", "", 401},
      {"/nothing", "", 401},    {"/metrics", wrong, 401},  {"/", prom, 200},
      {"/metrics", prom, 200},  {"/terminals", prom, 200}, {"/nothing", prom, 404},
      {"/healthz", wrong, 200},
  };
  for (const Case& c : cases) {
    const Answer a = Get(c.path, "GET", "HTTP/1.1", c.fields);
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.fields;
    if (c.status == 401) {
      EXPECT_THAT(a.head, HasSubstr("WWW-Authenticate: Basic realm=\"ahu-gateway\""));
      EXPECT_EQ(a.body, "unauthorized\n");
    }
  }
  EXPECT_THAT(Get("/metrics", "GET", "HTTP/1.1", prom).body,
              HasSubstr("\nahu_gateway_status_unauthorized_total "));

  // Another password: the old one stops working once the change is seen.
  std::ofstream(webConfig_) << "basic_auth_users:\n  prom: " << ahu::testing::Bcrypt("n3w") << "\n";
  bool changed = false;
  // The new file need not be in force at the very next request, so this asks up to 200 times, 10
  // ms apart.
  for (int i = 0; i < 200 && !changed; ++i) {
    changed = Get("/metrics", "GET", "HTTP/1.1", prom).status == 401;
    if (!changed) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(changed);
  EXPECT_EQ(Get("/metrics", "GET", "HTTP/1.1", "Authorization: Basic cHJvbTpuM3c=\r\n").status,
            200);
  // A file that cannot be used is logged and the one before stays.
  std::ofstream(webConfig_) << "basic_auth_users:\n  prom: not-a-hash\n";
  // Repeated so that the unusable file has time to be noticed; a single request could pass merely
  // because it came before the check.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(Get("/metrics", "GET", "HTTP/1.1", "Authorization: Basic cHJvbTpuM3c=\r\n").status,
              200);
  }
}

TEST_F(StatusServerTest, ThePageAndRefusals) {
  Start();
  const Answer page = Get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.head, HasSubstr("Content-Type: text/html; charset=utf-8\r\n"));
  EXPECT_THAT(page.head, HasSubstr("Content-Security-Policy: default-src 'none';"));
  EXPECT_THAT(page.body, StartsWith("<!doctype html>"));
  // Nothing is loaded from elsewhere.
  EXPECT_THAT(page.body, Not(HasSubstr("http://")));
  EXPECT_THAT(page.body, Not(HasSubstr("https://")));
  EXPECT_THAT(page.body, Not(HasSubstr("src=")));

  EXPECT_EQ(Get("/nothing").status, 404);
  const Answer post = Get("/metrics", "POST");
  EXPECT_EQ(post.status, 405);
  EXPECT_THAT(post.head, HasSubstr("Allow: GET, HEAD\r\n"));
  EXPECT_EQ(Get("/metrics", "GET", "HTTP/2.0").status, 505);

  Client bad(server_->Port());
  bad.Send("nonsense\r\n\r\n");
  EXPECT_EQ(Parse(bad.ReadAll()).status, 400);
}

TEST_F(StatusServerTest, ARequestHeadIsBoundedInSizeAndTime) {
  limits_.maxRequestHead = 1024;
  limits_.headTimeout = 300ms;
  Start();
  Client big(server_->Port());
  // The field alone is nearly twice the 1024 bytes allowed.
  big.Send("GET / HTTP/1.1\r\nX-Long: " + std::string(2000, 'a') + "\r\n\r\n");
  EXPECT_EQ(Parse(big.ReadAll()).status, 431);

  // A head far beyond the bound, sent at once: the 431 reaches the client before the
  // close, which would otherwise reset the connection over the bytes never read.
  for (int i = 0; i < 5; ++i) {
    Client huge(server_->Port());
    huge.Send("GET / HTTP/1.1\r\nX-Long: " + std::string(200'000, 'a') + "\r\n\r\n");
    bool reset = false;
    const Answer a = Parse(huge.ReadAll(nullptr, &reset));
    EXPECT_EQ(a.status, 431) << a.raw.size() << " bytes";
    EXPECT_FALSE(reset);
  }

  // A client that never finishes its head is cut off at the deadline.
  Client slow(server_->Port(), 3s);
  // The last field is complete but the blank line is missing, so the server has to go on waiting.
  slow.Send("GET /metrics HTTP/1.1\r\nHost: x\r\n");
  const auto start = std::chrono::steady_clock::now();
  bool timedOut = true;
  EXPECT_EQ(slow.ReadAll(&timedOut), "");
  EXPECT_FALSE(timedOut);  // closed by the server, not by our own timeout
  // The three times are kept well apart: the server's deadline at 300 ms, this bound at 2 s and
  // the client's own timeout at 3 s. A slow machine still passes, and a server that never closes
  // does not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// The connections that idle or slow clients hold never keep a probe out: a new connection
// takes the place of the oldest one still waiting for its head, of its own address when
// that address is at its limit, else of any.
struct HeldCase {
  const char* name;
  bool slow;              // the holders send a byte of their head every 50 ms
  const char* holdersAt;  // the holders' address; the probe's is 127.0.0.1
  size_t holders;
};

TEST_F(StatusServerTest, TheProbesAnswerWithEverySlotHeld) {
  // Four holders fill one address and leave the server room; six fill the server. The cases below
  // reach one limit or the other.
  limits_.maxConnections = 6;
  limits_.maxPerAddress = 4;
  limits_.headTimeout = 10s;
  Start();
  const HeldCase cases[] = {
      {"idle, the probe's own address at its limit", false, "127.0.0.1", 4},
      {"slow, the probe's own address at its limit", true, "127.0.0.1", 4},
      {"idle, the server full from other addresses", false, "127.0.0.2", 6},
      {"slow, the server full from other addresses", true, "127.0.0.3", 6},
  };
  for (const HeldCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<Client>> held;
    for (size_t i = 0; i < c.holders; ++i) {
      // Two addresses fill the server when one alone may not.
      const bool second = c.holders > limits_.maxPerAddress && i % 2 == 1;
      const char* at = second ? "127.0.0.4" : c.holdersAt;
      held.push_back(std::make_unique<Client>(server_->Port(), ClientOptions{.source = at}));
      ASSERT_TRUE(held.back()->connected());
    }
    std::atomic<bool> stop{false};
    std::thread dribble([&] {
      // With idle holders the condition is false at once, and the thread ends without sending.
      for (size_t sent = 0; c.slow && !stop; ++sent) {
        // The index runs from 0 to 23, up to and including the X, and then starts over. The bytes
        // sent never contain a blank line, so the head stays unfinished however long this runs.
        for (auto& h : held) h->Send(std::string(1, "GET /metrics HTTP/1.1\r\nX: "[sent % 24]));
        std::this_thread::sleep_for(50ms);
      }
    });
    std::this_thread::sleep_for(100ms);  // every holder is being served
    for (const char* probe : {"/healthz", "/readyz", "/healthz"}) {
      const Answer a = Get(probe);
      EXPECT_EQ(a.status, 200) << probe << ": " << a.raw;
    }
    // The thread uses held by reference, so it has to be joined before the vector goes at the end
    // of the round.
    stop = true;
    dribble.join();
    // The oldest holders gave way, the newest are still open.
    EXPECT_TRUE(held.front()->ClosedByServer());
    EXPECT_FALSE(held.back()->ClosedByServer());
  }
}

// Holders at one address never cut off a client at another while the server has room.
TEST_F(StatusServerTest, OneAddressAtItsLimitCutsOnlyItsOwn) {
  limits_.maxConnections = 16;
  limits_.maxPerAddress = 3;
  limits_.headTimeout = 10s;
  Start();
  // Connected first, so it is the oldest of all. If the server chose by age alone, this client
  // would be the first to go.
  Client other(server_->Port(), ClientOptions{.source = "127.0.0.1"});
  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < 12; ++i) {
    flood.push_back(
        std::make_unique<Client>(server_->Port(), ClientOptions{.source = "127.0.0.9"}));
  }
  std::this_thread::sleep_for(100ms);
  int open = 0;
  for (auto& f : flood) open += f->ClosedByServer() ? 0 : 1;
  // Of the 12 connections, the 9 oldest gave way to newer ones from the same address. With the
  // other client 13 were opened in all, under the server's 16, so only the limit per address was
  // at work.
  EXPECT_EQ(open, 3);
  EXPECT_FALSE(flood.back()->ClosedByServer());
  other.Send("GET /healthz HTTP/1.1\r\n\r\n");
  EXPECT_EQ(Parse(other.ReadAll()).status, 200);
}

// Answers that take work are a few at a time; the probes are answered beside them.
TEST_F(StatusServerTest, AnswersThatTakeWorkAreLimitedAndTheProbesAreNot) {
  limits_.maxAnswering = 2;
  limits_.chunkBytes = 4096;
  Start();
  std::vector<ahu::metrics::TerminalHandle> rows;
  // Enough rows that the list does not fit into the socket buffers. With the clients' small
  // receive buffers, the server's writes stall and both answers stay in progress.
  for (int i = 0; i < 20'000; ++i) {
    rows.push_back(table_.Open("10.0.0.1:1", {}));
    rows.back().Registered("unit-" + std::to_string(i), {});
  }
  // Two clients that ask for the large list and do not read it hold both answers.
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(
        std::make_unique<Client>(server_->Port(), ClientOptions{.receiveBuffer = 4096}));
    stalled.back()->Send("GET /terminals HTTP/1.1\r\n\r\n");
  }
  // The counter may already have moved in an earlier test, so only its growth is checked.
  const uint64_t refusedBefore = ahu::metrics::Gateway().statusRefused.Value();
  Answer metrics;
  // The stalled requests may not have been taken up yet, in which case /metrics still succeeds.
  // This repeats up to 100 times, 20 ms apart, until both places are taken.
  for (int i = 0; i < 100 && metrics.status != 503; ++i) {
    metrics = Get("/metrics");
    if (metrics.status != 503) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(metrics.status, 503);
  EXPECT_EQ(metrics.body, "busy: too many status answers at once\n");
  EXPECT_GT(ahu::metrics::Gateway().statusRefused.Value(), refusedBefore);
  EXPECT_EQ(Get("/healthz").status, 200);
  EXPECT_EQ(Get("/readyz").status, 200);
  EXPECT_EQ(Get("/nothing").status, 404);
  // Destroying the clients closes their sockets, which ends the two writes that were held up.
  stalled.clear();
  // The answers end once their clients have gone.
  bool served = false;
  for (int i = 0; i < 200 && !served; ++i) {
    served = Get("/metrics").status == 200;
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
}

// /healthz is answered by the io thread: while that thread is stuck, nothing answers.
TEST_F(StatusServerTest, AStuckLoopFailsTheHealthCheck) {
  Start();
  std::promise<void> release;
  auto released = release.get_future().share();
  // Blocks the only thread that runs io_. The shared future can be copied into the handler, which
  // then waits on its own copy.
  asio::post(io_, [released] { released.wait(); });
  // The kernel completes the handshake for a listening socket without the server accepting, so
  // connecting and sending work even now. Only the answer is missing.
  Client c(server_->Port(), 500ms);
  c.Send("GET /healthz HTTP/1.1\r\n\r\n");
  bool timedOut = false;
  EXPECT_EQ(c.ReadAll(&timedOut), "");
  EXPECT_TRUE(timedOut);
  // Must come before the test ends: TearDown joins the io thread, which cannot finish while the
  // handler waits.
  release.set_value();
  Client after(server_->Port());
  after.Send("GET /healthz HTTP/1.1\r\n\r\n");
  EXPECT_EQ(Parse(after.ReadAll()).status, 200);
}

TEST_F(StatusServerTest, AddressFormsOfTheDeviceServer) {
  struct Case {
    const char* address;
    bool listens;
    int family;
  };
  // The refused forms are a port without a colon, an IPv6 address without brackets, a port above
  // 65535 and a name under .invalid, a domain reserved so that it never resolves.
  const Case cases[] = {
      {"127.0.0.1:0", true, AF_INET},
      {"localhost:0", true, AF_INET},
      {":0", true, AF_INET},  // every interface, IPv4 included
      {"[::1]:0", true, AF_INET6},
      {"9100", false, 0},
      {"::1:9100", false, 0},
      {"127.0.0.1:70000", false, 0},
      {"no-such-host.invalid:0", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // Takes down the round before; in the first round there is nothing to take down.
    TearDown();
    // Once run() has returned for lack of work the context counts as stopped, and another run()
    // would return at once without this. The new guard must also be in place before Start launches
    // its thread.
    io_.restart();
    work_.emplace(asio::make_work_guard(io_));
    Start(c.address);
    if (!c.listens) {
      EXPECT_TRUE(listenError_);
      EXPECT_THAT(listenError_.Text(), StartsWith(std::string("listen tcp ") + c.address + ": "));
      continue;
    }
    // Only the IPv6 case may be passed over, since a machine can lack that loopback address. For
    // the other forms a listen error fails the test.
    if (c.family == AF_INET6 && listenError_) {
      GTEST_LOG_(INFO) << "no IPv6 loopback here: " << listenError_.Text();
      continue;
    }
    ASSERT_FALSE(listenError_) << listenError_.Text();
    Client client(server_->Port(), 5s, c.family);
    ASSERT_TRUE(client.connected());
    client.Send("GET /healthz HTTP/1.1\r\n\r\n");
    EXPECT_EQ(Parse(client.ReadAll()).status, 200);
  }
}

TEST_F(StatusServerTest, CloseEndsServingAndOpenConnections) {
  Start();
  Client idle(server_->Port(), 3s);
  // Gives the server time to accept the connection, so that Close meets an open one.
  std::this_thread::sleep_for(50ms);
  asio::post(io_, [this] { server_->Close(); });
  bool timedOut = true;
  // Reading this to its end also shows that Close has run on the io thread before the next client
  // tries to connect.
  EXPECT_EQ(idle.ReadAll(&timedOut), "");
  EXPECT_FALSE(timedOut);
  Client late(server_->Port(), 1s);
  EXPECT_FALSE(late.connected());
}

}  // namespace
