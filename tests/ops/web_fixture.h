#pragma once
// What the web configuration's tests make for themselves: bcrypt hashes (through the
// system's crypt library) and a certificate with its key (through the openssl program).
#include <crypt.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "tools/support/process.h"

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

// A self-signed certificate for 127.0.0.1 and localhost, with its key, in `dir`:
// cert.pem and key.pem. `name` changes the files' names.
inline bool MakeCertificate(const std::filesystem::path& dir, const std::string& name = "") {
  const std::string cert = (dir / (name + "cert.pem")).string();
  const std::string key = (dir / (name + "key.pem")).string();
  support::Process openssl(
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
       "-nodes", "-days", "2", "-subj", "/CN=ahu-gateway test", "-addext",
       "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", key, "-out", cert});
  const auto status = openssl.Wait(std::chrono::seconds(30));
  return status && *status == 0;
}

}  // namespace ahu::testing
