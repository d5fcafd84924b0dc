#include "ops/basic_auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "base/text/ascii.h"

namespace ahu::ops {
namespace {

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with its padding; none for anything else.
std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // "=" only at the very end
      v[k] = Base64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    const uint32_t n = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>(n >> 8 & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

// The bcrypt of `password` with the salt and cost of `hash`, compared with `hash` in
// constant time.
bool Matches(const std::string& password, const std::string& hash) {
  auto data = std::make_unique<crypt_data>();  // about 32 KB: not on the stack
  std::memset(data.get(), 0, sizeof *data);
  const char* out = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof *data);
  if (out == nullptr || out[0] == '*') return false;
  const size_t n = std::strlen(out);
  const bool same = n == hash.size() && CRYPTO_memcmp(out, hash.data(), n) == 0;
  OPENSSL_cleanse(data.get(), sizeof *data);
  return same;
}

}  // namespace

std::optional<Credentials> ParseBasic(std::string_view authorization) {
  const size_t space = authorization.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  if (!text::EqualsIgnoringAsciiCase(authorization.substr(0, space), "Basic")) return std::nullopt;
  std::string_view token = authorization.substr(space + 1);
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  const auto decoded = DecodeBase64(token);
  if (!decoded) return std::nullopt;
  const size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

PasswordCheck::PasswordCheck(std::vector<WebUser> users) : users_(std::move(users)) {
  // A hash of the cost of the first user's, with a salt of its own, for names no user has.
  const std::string cost = users_.empty() ? std::string("10") : users_.front().hash.substr(4, 2);
  dummy_ = "$2b$" + cost + "$" + std::string(53, 'A');
  dummy_[7 + 21] = 'e';  // a valid last salt character (bcrypt takes 22 of them)
}

bool PasswordCheck::Check(std::string_view authorization) {
  const auto credentials = ParseBasic(authorization);
  if (!credentials) return false;
  const auto user = std::find_if(users_.begin(), users_.end(),
                                 [&](const WebUser& u) { return u.name == credentials->name; });
  if (user == users_.end()) {
    (void)Matches(credentials->password, dummy_);
    return false;
  }
  // Each part with its length before it, so that no two triples give the same text.
  std::string text;
  for (const std::string* part : std::initializer_list<const std::string*>{
           &credentials->name, &credentials->password, &user->hash}) {
    text += std::to_string(part->size());
    text += ':';
    text += *part;
  }
  Digest digest;
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  OPENSSL_cleanse(text.data(), text.size());
  {
    std::lock_guard lock(mutex_);
    for (const Digest& d : passed_) {
      if (CRYPTO_memcmp(d.data(), digest.data(), d.size()) == 0) return true;
    }
  }
  if (!Matches(credentials->password, user->hash)) return false;
  std::lock_guard lock(mutex_);
  passed_.push_back(digest);
  if (passed_.size() > kRemembered) passed_.pop_front();
  return true;
}

}  // namespace ahu::ops
