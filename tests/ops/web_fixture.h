#pragma once
// What the web configuration's tests make for themselves: bcrypt hashes, through the
// system's crypt library (their certificates are tools/support-cpp/certificates.h's).
#include <crypt.h>

#include <cstring>
#include <string>

namespace ahu::testing {

// The bcrypt hash of `password` at `cost` (4 is the cheapest bcrypt allows).
inline std::string Bcrypt(const std::string& password, int cost = 4) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof salt) ==
      nullptr) {
    return {};
  }
  crypt_data data;
  std::memset(&data, 0, sizeof data);
  const char* hash = crypt_rn(password.c_str(), salt, &data, sizeof data);
  return hash == nullptr ? std::string() : std::string(hash);
}

}  // namespace ahu::testing
