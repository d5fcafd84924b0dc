#pragma once
// HTTP basic authentication against bcrypt hashes, checked with the system's crypt
// library (libxcrypt's crypt_rn) and compared in constant time.
//
// A check costs a bcrypt (tens of milliseconds at cost 10): it runs off the io thread.
// The digests (SHA-256 of name, password and hash) of the last few checks that passed are
// kept, so that a scraper or a page that sends the same credentials every few seconds pays
// for bcrypt once; a failed check is never remembered and always pays in full, and so
// does a name that no user has (against a hash of the same cost), so that the time taken
// does not tell whether a name exists. No password, hash or digest leaves this class.
#include <array>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ops/web_config.h"

namespace ahu::ops {

// The name and password of an Authorization value ("Basic " and base64 of "name:password",
// the scheme in any letter case); none when it is not one.
struct Credentials {
  std::string name;
  std::string password;
};
std::optional<Credentials> ParseBasic(std::string_view authorization);

class PasswordCheck {
 public:
  explicit PasswordCheck(std::vector<WebUser> users);

  bool Empty() const { return users_.empty(); }
  // Whether `authorization` carries a user's right password. Any thread.
  bool Check(std::string_view authorization);

 private:
  using Digest = std::array<unsigned char, 32>;
  static constexpr size_t kRemembered = 64;

  std::vector<WebUser> users_;
  std::string dummy_;  // a bcrypt hash that no password matches, for unknown names
  std::mutex mutex_;   // guards passed_
  std::deque<Digest> passed_;
};

}  // namespace ahu::ops
