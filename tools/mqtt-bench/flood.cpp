// mqtt-flood: the peak memory of the MQTT client under a flood of commands from a broker
// that ignores any window. A loopback broker of its own sends QoS 1 PUBLISHes on topic "c"
// in one go while the client's handler holds each message as long as the gateway's
// dispatcher does (the 5 s offer of a command), so whatever the client keeps waits in its
// queue. Each run is a child process of its own, whose peak resident memory (VmHWM) is
// read once the flood is in; the floor is the same process connected with no flood.
// Prints the median of the runs with min and max, for the flood and the floor.
//
//   mqtt-flood [--messages N] [--payload BYTES] [--hold-ms MS] [--runs R]
//              (defaults: 1500 messages of 1,000,000 bytes, 5000 ms, 3 runs)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/mqtt/client.h"

namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

struct Options {
  long messages = 1500;
  long payload = 1'000'000;
  long holdMs = 5000;
  int runs = 3;
};

// The process's peak resident memory in KiB (VmHWM of /proc/self/status).
long PeakKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

void AppendLength(std::string& out, std::size_t n) {
  do {
    uint8_t byte = n % 128;
    n /= 128;
    if (n > 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (n > 0);
}

// The broker, on threads of its own with blocking sockets: takes one client, accepts its
// CONNECT, then writes every PUBLISH at once (one payload buffer for all of them) while
// another thread reads and counts what comes back.
struct Broker {
  explicit Broker(const Options& options) : options(options) {}

  void Run() {
    socket = acceptor.accept();
    // CONNECT: fixed header, remaining length, body.
    uint8_t head[2];
    asio::read(socket, asio::buffer(head, 1));
    std::size_t length = 0;
    for (int shift = 0;; shift += 7) {
      asio::read(socket, asio::buffer(head + 1, 1));
      length |= static_cast<std::size_t>(head[1] & 0x7F) << shift;
      if ((head[1] & 0x80) == 0) break;
    }
    std::string body(length, '\0');
    asio::read(socket, asio::buffer(body));
    asio::write(socket, asio::buffer(std::string("\x20\x02\x00\x00", 4)));

    reader = std::thread([this] {
      std::vector<char> buffer(64 * 1024);
      asio::error_code ec;
      for (;;) {
        const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
        if (ec) return;
        returned += n;
      }
    });
    const std::string payload(static_cast<std::size_t>(options.payload), 'x');
    for (long i = 0; i < options.messages; ++i) {
      const auto id = static_cast<uint16_t>(i % 65535 + 1);
      std::string header = "\x32";
      AppendLength(header, 2 + 1 + 2 + payload.size());
      header += std::string{'\x00', '\x01', 'c'};
      header.push_back(static_cast<char>(id >> 8));
      header.push_back(static_cast<char>(id & 0xFF));
      const std::vector<asio::const_buffer> packet = {asio::buffer(header), asio::buffer(payload)};
      asio::write(socket, packet);
    }
    written = true;
  }

  Options options;
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  tcp::socket socket{io};
  std::thread reader;  // never joined: the process ends with it (std::_Exit)
  std::atomic<bool> written{false};
  std::atomic<std::size_t> returned{0};
};

// One measurement: connects, takes the flood (none for the floor), then prints the peak.
int Child(const Options& options) {
  Broker broker(options);
  std::thread brokerThread([&broker] { broker.Run(); });

  asio::io_context io;
  ahu::mqtt::ClientOptions client;
  client.host = "127.0.0.1";
  client.port = broker.acceptor.local_endpoint().port();
  client.clientId = "flood";
  long handled = 0;
  const auto hold = std::chrono::milliseconds(options.holdMs);
  client.onMessage = [&io, &handled, hold](ahu::mqtt::Message) -> asio::awaitable<void> {
    ++handled;
    asio::steady_timer timer(io, hold);
    auto waitOp = timer.async_wait(asio::use_awaitable);
    co_await std::move(waitOp);
  };
  auto mqtt = ahu::mqtt::Client::Create(io, std::move(client));
  mqtt->Start();

  // Until the broker has written everything, and a second more for the last bytes to be
  // read; the floor stays as long as it takes to connect and settle.
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> writtenAt;
  while (!writtenAt || std::chrono::steady_clock::now() - *writtenAt < 1s) {
    io.run_for(10ms);
    if (!writtenAt && broker.written) writtenAt = std::chrono::steady_clock::now();
    if (std::chrono::steady_clock::now() - start > 5min) break;
  }
  std::printf("peak_kib=%ld handled=%ld\n", PeakKiB(), handled);
  std::fflush(stdout);
  std::_Exit(0);
}

// Runs this program again as a child with `args`; its peak in KiB, -1 on failure.
long RunChild(const char* self, const Options& o, bool flood) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    const std::string messages = std::to_string(flood ? o.messages : 0);
    const std::string payload = std::to_string(o.payload);
    const std::string hold = std::to_string(o.holdMs);
    execl(self, self, "--child", "--messages", messages.c_str(), "--payload", payload.c_str(),
          "--hold-ms", hold.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  const auto at = out.find("peak_kib=");
  if (at == std::string::npos) return -1;
  std::fprintf(stderr, "  %s run: %s", flood ? "flood" : "floor", out.c_str());
  return std::strtol(out.c_str() + at + 9, nullptr, 10);
}

void Print(const char* what, std::vector<long> kib) {
  std::sort(kib.begin(), kib.end());
  std::printf("%s: peak resident memory %.1f MiB median (min %.1f, max %.1f) of %zu runs\n", what,
              kib[kib.size() / 2] / 1024.0, kib.front() / 1024.0, kib.back() / 1024.0, kib.size());
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bool child = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&] { return i + 1 < argc ? std::strtol(argv[++i], nullptr, 10) : 0L; };
    if (arg == "--child") {
      child = true;
    } else if (arg == "--messages") {
      o.messages = value();
    } else if (arg == "--payload") {
      o.payload = value();
    } else if (arg == "--hold-ms") {
      o.holdMs = value();
    } else if (arg == "--runs") {
      o.runs = static_cast<int>(std::max(1L, value()));
    } else {
      std::fprintf(stderr, "usage: %s [--messages N] [--payload BYTES] [--hold-ms MS] [--runs R]\n",
                   argv[0]);
      return 2;
    }
  }
  if (child) return Child(o);

  std::vector<long> flood, floor;
  for (int r = 0; r < o.runs; ++r) {
    floor.push_back(RunChild("/proc/self/exe", o, false));
    flood.push_back(RunChild("/proc/self/exe", o, true));
    if (floor.back() < 0 || flood.back() < 0) {
      std::fprintf(stderr, "a run failed\n");
      return 1;
    }
  }
  std::printf("%ld QoS 1 commands of %ld bytes in one go, each held %ld ms by the handler\n",
              o.messages, o.payload, o.holdMs);
  Print("flood", flood);
  Print("floor (connected, no flood)", floor);
  return 0;
}
