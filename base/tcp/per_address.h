#pragma once
// Connections open per source address, each address held to a most; any thread. An
// owner takes a place when a connection is admitted and gives it back when the connection
// closes (Connection::OnClose). An address without connections open takes no memory.
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace ahu::tcp {

class PerAddressLimit {
 public:
  explicit PerAddressLimit(std::size_t most) : most_(most) {}

  // A place for one more connection from `host`; false when `most` are open from it.
  bool Take(const std::string& host) {
    std::lock_guard lock(mu_);
    std::size_t& open = open_[host];
    if (open >= most_) {
      if (open == 0) open_.erase(host);
      return false;
    }
    ++open;
    return true;
  }
  void Release(const std::string& host) {
    std::lock_guard lock(mu_);
    auto it = open_.find(host);
    if (it == open_.end()) return;
    if (--it->second == 0) open_.erase(it);
  }
  std::size_t Open(const std::string& host) const {
    std::lock_guard lock(mu_);
    auto it = open_.find(host);
    return it == open_.end() ? 0 : it->second;
  }
  std::size_t Most() const { return most_; }

 private:
  const std::size_t most_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::size_t> open_;
};

}  // namespace ahu::tcp
