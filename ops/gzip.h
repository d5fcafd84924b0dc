#pragma once
// gzip (RFC 1952) for the status endpoint's answers, through zlib: a whole body at once,
// or a body made in parts and compressed as it goes.
#include <memory>
#include <string>
#include <string_view>

namespace ahu::ops {

std::string Gzip(std::string_view data);

class GzipStream {
 public:
  GzipStream();
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // Compresses `data`, appending to `out` what zlib has ready (maybe nothing yet).
  void Append(std::string_view data, std::string& out);
  // The rest, and the gzip trailer.
  void Finish(std::string& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ahu::ops
