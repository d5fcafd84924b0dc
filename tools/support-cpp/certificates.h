#pragma once
// Certificates for TLS tests and benchmarks, made with openssl in a fresh temporary
// folder (removed at destruction): a CA, a broker certificate it signed for the host name
// "localhost" (not for 127.0.0.1), a client certificate it signed, a broker certificate
// for localhost that has expired, and a second CA that signed nothing of these. EC keys
// (P-256), valid for two days from now.
#include <string>

namespace ahu::support {

class Certificates {
 public:
  // Whether /usr/bin/openssl is there.
  static bool Available();

  Certificates();  // makes them; Made() says whether every step worked
  ~Certificates();
  Certificates(const Certificates&) = delete;
  Certificates& operator=(const Certificates&) = delete;

  bool Made() const { return made_; }
  // What openssl said, for a failure.
  std::string Log() const;

  const std::string& Dir() const { return dir_; }
  std::string Ca() const { return dir_ + "/ca.pem"; }
  std::string OtherCa() const { return dir_ + "/other-ca.pem"; }
  std::string ServerCert() const { return dir_ + "/server.pem"; }
  std::string ServerKey() const { return dir_ + "/server.key"; }
  std::string ExpiredServerCert() const { return dir_ + "/expired.pem"; }
  std::string ExpiredServerKey() const { return dir_ + "/expired.key"; }
  std::string ClientCert() const { return dir_ + "/client.pem"; }
  std::string ClientKey() const { return dir_ + "/client.key"; }

 private:
  std::string dir_;
  bool made_ = false;
};

}  // namespace ahu::support
