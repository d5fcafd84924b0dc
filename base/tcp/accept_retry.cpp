#include "base/tcp/accept_retry.h"

#include <algorithm>
#include <asio/error.hpp>
#include <cerrno>

namespace ahu::tcp {

bool IsTemporaryAcceptError(const std::error_code& ec) {
  // Asio reports errno values in a category of its own, which std::errc does not match.
  const auto& category = ec.category();
  if (category != asio::error::get_system_category() && category != std::system_category() &&
      category != std::generic_category()) {
    return false;
  }
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    // accept(2) hands on network errors already pending on the new connection; its
    // manual names these as ones to retry like EAGAIN.
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    // A firewall rule that refuses the connection.
    case EPERM:
      return true;
    default:
      return false;
  }
}

AcceptError AcceptErrorKind(const std::error_code& ec) {
  const auto& category = ec.category();
  if (category != asio::error::get_system_category() && category != std::system_category() &&
      category != std::generic_category()) {
    return AcceptError::Other;
  }
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
      return AcceptError::Descriptors;
    case ENOBUFS:
    case ENOMEM:
      return AcceptError::Memory;
    case ECONNABORTED:
      return AcceptError::Aborted;
    default:
      return AcceptError::Other;
  }
}

std::chrono::milliseconds AcceptRetry::NextWait() {
  next_ = next_.count() == 0 ? timings_.firstWait : std::min(next_ * 2, timings_.maxWait);
  return next_;
}

bool AcceptRetry::ShouldLog(Clock::time_point now) {
  if (logged_ && now - lastLog_ < timings_.logEvery) return false;
  logged_ = true;
  lastLog_ = now;
  return true;
}

}  // namespace ahu::tcp
