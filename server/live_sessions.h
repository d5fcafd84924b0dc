#pragma once
// Every terminal connection the device server holds, from its accept (while the door
// checks it) until it closes, oldest first; for the drain, which closes them all a few at
// a time. Any thread: shared with the connections' close hooks, which may outlive the
// server.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace ahu::server {

class Client;

class LiveSessions {
 public:
  // A connection just accepted: its serial, for Set and Closed.
  uint64_t Add() {
    std::lock_guard lock(mu_);
    const uint64_t serial = next_++;
    entries_.emplace(serial, std::weak_ptr<Client>());
    return serial;
  }
  // The connection has become this session.
  void Set(uint64_t serial, const std::shared_ptr<Client>& session) {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(serial); it != entries_.end()) it->second = session;
  }
  // Its connection has closed.
  void Closed(uint64_t serial) {
    std::lock_guard lock(mu_);
    if (entries_.erase(serial) == 0 && taken_ > 0) --taken_;
  }
  // Up to `n` of the oldest sessions, which leave the list (still open until they close);
  // connections that are no session yet stay.
  std::vector<std::shared_ptr<Client>> TakeOldest(std::size_t n) {
    std::vector<std::shared_ptr<Client>> out;
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end() && out.size() < n;) {
      if (auto session = it->second.lock()) {
        out.push_back(std::move(session));
        it = entries_.erase(it);
        ++taken_;
      } else {
        ++it;
      }
    }
    return out;
  }
  // Connections open: listed, and taken but not yet closed.
  std::size_t Open() const {
    std::lock_guard lock(mu_);
    return entries_.size() + taken_;
  }

 private:
  mutable std::mutex mu_;
  std::map<uint64_t, std::weak_ptr<Client>> entries_;
  std::size_t taken_ = 0;
  uint64_t next_ = 0;
};

}  // namespace ahu::server
