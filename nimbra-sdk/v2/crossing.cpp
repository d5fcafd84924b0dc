#include "nimbra-sdk/v2/crossing.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <cstring>

namespace nimbra::v2 {
namespace {

// Buffers that a burst grew beyond this are given back once it has gone.
constexpr std::size_t kKeptBytes = std::size_t{4} << 20;

}  // namespace

UplinkCrossing::UplinkCrossing(asio::io_context& io, Deliver deliver)
    : io_(io), deliver_(std::move(deliver)) {}

void UplinkCrossing::Add(std::string_view payload, uint8_t tag) {
  const std::size_t size = payload.size();
  {
    std::lock_guard lock(mu_);
    pending_.append(reinterpret_cast<const char*>(&size), sizeof size);
    pending_.push_back(static_cast<char>(tag));
    pending_.append(payload);
    if (scheduled_) return;
    scheduled_ = true;
  }
  asio::post(io_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->drain();
  });
}

void UplinkCrossing::drain() {
  {
    std::lock_guard lock(mu_);
    taken_.swap(pending_);
    scheduled_ = false;
  }
  std::string_view rest = taken_;
  while (rest.size() > sizeof(std::size_t)) {
    std::size_t size = 0;
    std::memcpy(&size, rest.data(), sizeof size);
    const auto tag = static_cast<uint8_t>(rest[sizeof size]);
    rest.remove_prefix(sizeof size + 1);
    deliver_(rest.substr(0, size), tag);
    rest.remove_prefix(size);
  }
  taken_.clear();
  if (taken_.capacity() > kKeptBytes) std::string().swap(taken_);
}

}  // namespace nimbra::v2
