/*
 * Turns text into gzip data through zlib's deflate. The stream is set up once, Append feeds it
 * input in order, and Finish ends it with what zlib still holds; both drain zlib through one loop
 * into the caller's string. Gzip does it all for one body.
 */
#include "ops/gzip.h"

#include <zlib.h>

#include <stdexcept>

namespace ahu::ops {

struct GzipStream::State {
  z_stream z{};
  bool finished = false;
};

GzipStream::GzipStream() : state_(std::make_unique<State>()) {
  // Window bits 15 + 16: a gzip header and trailer; level 6, zlib's usual balance.
  if (deflateInit2(&state_->z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
}

GzipStream::~GzipStream() { deflateEnd(&state_->z); }

namespace {

void Run(z_stream& z, std::string_view data, int flush, std::string& out) {
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  char buffer[16 * 1024];
  do {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    const int rc = deflate(&z, flush);
    if (rc == Z_STREAM_ERROR) throw std::logic_error("deflate: stream error");
    // A full buffer may mean that more output waits in zlib; room left over means that this input
    // is used up.
    out.append(buffer, sizeof buffer - z.avail_out);
  } while (z.avail_out == 0);
}

}  // namespace

void GzipStream::Append(std::string_view data, std::string& out) {
  // zlib takes its length as a 32-bit count: very large data goes in steps.
  constexpr size_t kStep = 1 << 30;
  while (!data.empty()) {
    const std::string_view part = data.substr(0, kStep);
    Run(state_->z, part, Z_NO_FLUSH, out);
    data.remove_prefix(part.size());
  }
}

// A second call adds nothing; an Append of more data after this one makes deflate fail, and Run
// throws.
void GzipStream::Finish(std::string& out) {
  if (state_->finished) return;
  Run(state_->z, {}, Z_FINISH, out);
  state_->finished = true;
}

std::string Gzip(std::string_view data) {
  GzipStream stream;
  std::string out;
  stream.Append(data, out);
  stream.Finish(out);
  return out;
}

}  // namespace ahu::ops
