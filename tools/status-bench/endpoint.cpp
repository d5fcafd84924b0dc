#include "tools/status-bench/endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <vector>

namespace statusbench {

Endpoint::Endpoint(const ahu::metrics::TerminalTable& table) {
  ahu::ops::StatusSources sources;
  sources.terminals = &table;
  sources.readiness = [] { return ahu::ops::Readiness{}; };
  server_ = std::make_unique<ahu::ops::StatusServer>(io_, "127.0.0.1:0", sources);
  std::promise<void> listening;
  asio::co_spawn(
      io_,
      [](ahu::ops::StatusServer& s, std::promise<void>& p) -> asio::awaitable<void> {
        auto listened = s.Listen();
        if (ahu::Error err = co_await std::move(listened)) {
          std::fprintf(stderr, "status-bench: %s\n", err.Text().c_str());
          std::exit(1);
        }
        p.set_value();
        auto served = s.Serve();
        co_await std::move(served);
      }(*server_, listening),
      asio::detached);
  thread_ = std::thread([this] { io_.run(); });
  listening.get_future().get();
}

Endpoint::~Endpoint() {
  asio::post(io_, [this] { server_->Close(); });
  thread_.join();
}

size_t Fetch(uint16_t port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  size_t total = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: b\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0) {
      static thread_local std::vector<char> buf(1 << 20);
      ssize_t n;
      while ((n = ::recv(fd, buf.data(), buf.size(), 0)) > 0) total += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  return total;
}

}  // namespace statusbench
