/*
 * Builds a small set of TLS keys and certificates by running the openssl program step by step in a
 * temporary folder. The constructor does the whole job: two self-signed CAs, then a key and
 * signing request for each end certificate, which the first CA signs. The steps hand files to each
 * other by name, so the names used here must match the paths the accessors return.
 */
#include "tools/support-cpp/certificates.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "tools/support-cpp/process.h"

namespace ahu::support {
namespace {

constexpr const char* kOpenssl = "/usr/bin/openssl";

}  // namespace

bool Certificates::Available() { return ::access(kOpenssl, X_OK) == 0; }

Certificates::Certificates() {
  char pattern[] = "/tmp/ahu-tls-XXXXXX";
  if (!::mkdtemp(pattern)) return;
  dir_ = pattern;
  const std::string& d = dir_;
  std::string log;
  // Each command's output goes to openssl.out, so that a failure can be looked into.
  const auto run = [&](const std::vector<std::string>& argv) {
    std::string output;
    const auto status = RunCommand(argv, &output);
    log += output;
    // WriteFile replaces the whole file, hence the output gathered so far is written again after
    // each command.
    WriteFile(d + "/openssl.out", log);
    // An empty status (not started, or out of time) compares unequal to 0 and so counts as a
    // failure.
    return status == 0;
  };
  const auto ca = [&](const std::string& name, const std::string& subject) {
    return run({kOpenssl, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", d + "/" + name + ".key",
                "-out", d + "/" + name + ".pem", "-subj", "/CN=" + subject, "-days", "2"});
  };
  const auto request = [&](const std::string& name) {
    return run({kOpenssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", d + "/" + name + ".key", "-out", d + "/" + name + ".csr",
                "-subj", "/CN=" + name});
  };
  // `days` -1 makes a certificate whose validity ended before it began: expired.
  const auto sign = [&](const std::string& name, const std::string& ext, const std::string& days) {
    WriteFile(d + "/" + name + ".ext", ext + "\n");
    return run({kOpenssl, "x509", "-req", "-in", d + "/" + name + ".csr", "-CA", Ca(), "-CAkey",
                d + "/ca.key", "-CAcreateserial", "-days", days, "-out", d + "/" + name + ".pem",
                "-extfile", d + "/" + name + ".ext"});
  };
  // && stops at the first failure and leaves made_ false. The order matters: sign reads the CA's
  // files and the .csr that request wrote under the same name.
  made_ = ca("ca", "ahu test CA") && ca("other-ca", "ahu other CA") && request("server") &&
          sign("server", "subjectAltName=DNS:localhost", "2") && request("expired") &&
          sign("expired", "subjectAltName=DNS:localhost", "-1") && request("client") &&
          sign("client", "extendedKeyUsage=clientAuth", "2");
}

Certificates::~Certificates() {
  if (dir_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string Certificates::Log() const { return ReadFile(dir_ + "/openssl.out"); }

}  // namespace ahu::support
