#pragma once
// Error values: an empty Error means success. Two errors are the same error only when
// they come from the same New call (identity, not text), so predefined errors can be
// told apart from ad-hoc ones that happen to carry the same words.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>

namespace ahu {

class Error {
 public:
  Error() noexcept = default;

  static Error New(std::string text) {
    Error e;
    e.text_ = std::make_shared<const std::string>(std::move(text));
    return e;
  }

  template <class... Args>
  static Error Format(fmt::format_string<Args...> format, Args&&... args) {
    return New(fmt::format(format, std::forward<Args>(args)...));
  }

  explicit operator bool() const noexcept { return text_ != nullptr; }

  // The error's text; empty for success.
  const std::string& Text() const noexcept {
    static const std::string kEmpty;
    return text_ ? *text_ : kEmpty;
  }

  friend bool operator==(const Error& a, const Error& b) noexcept { return a.text_ == b.text_; }

 private:
  std::shared_ptr<const std::string> text_;
};

}  // namespace ahu

template <>
struct fmt::formatter<ahu::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const ahu::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
