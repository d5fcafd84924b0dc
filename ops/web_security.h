#pragma once
// A web configuration (web_config.h) made ready for the status endpoint: the TLS context
// with its certificate and key loaded, the password check, and the state of every file
// it came from, so that a change to any of them can be noticed and the configuration
// read again.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "ops/basic_auth.h"

namespace asio::ssl {
class context;
}

namespace ahu::ops {

// What a file was when it was read: a change of any of these is a change of the file.
struct FileStamp {
  std::filesystem::path path;
  int64_t modified = 0;  // nanoseconds
  uint64_t size = 0;
  uint64_t inode = 0;
  bool exists = false;
  bool operator==(const FileStamp&) const = default;
};

FileStamp StampOf(const std::filesystem::path& path);

struct WebSecurity {
  std::shared_ptr<asio::ssl::context> tls;  // none: plain HTTP
  std::shared_ptr<PasswordCheck> passwords;
  std::vector<FileStamp> stamps;  // the configuration file, then every file it names
  bool tlsOn() const { return tls != nullptr; }
  bool Authenticates() const { return passwords && !passwords->Empty(); }
};

// Reads `file` and every file it names (blocking); the text of what is wrong otherwise.
// No text names a value of the file or a byte of a key.
std::variant<std::shared_ptr<const WebSecurity>, std::string> LoadWebSecurity(
    const std::filesystem::path& file);

// Whether any file of `stamps` is not as it was.
bool Changed(const std::vector<FileStamp>& stamps);

}  // namespace ahu::ops
