#pragma once
// The cloud link's own log: "[NIMBRA-SDK]" lines, written only when switched on.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

namespace nimbra::logger {

// Carried through every call and not used; the SDK always passes an empty one.
struct Context {};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Printf(std::string_view text) = 0;
};

struct Config {
  bool Open = false;
};

class Interface {
 public:
  virtual ~Interface() = default;
  // `message` is already formatted; the logger adds its own prefix.
  virtual void Trace(const Context& ctx, std::string_view message) = 0;
};

// Wraps a writer: when `config.Open`, Trace writes "[NIMBRA-SDK]" + message to it.
std::shared_ptr<Interface> New(std::shared_ptr<Writer> writer, Config config);

// The default line writer: "\r\n", "YYYY/MM/DD HH:MM:SS ", the text and "\n" (unless
// the text ends with one), as one write to standard output.
std::shared_ptr<Writer> NewStdoutLineWriter();

template <class... A>
void Tracef(Interface* logger, fmt::format_string<A...> format, A&&... args) {
  if (logger) logger->Trace(Context{}, fmt::format(format, std::forward<A>(args)...));
}

}  // namespace nimbra::logger
