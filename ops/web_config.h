#pragma once
// The status endpoint's web configuration (Server.StatusWebConfig): a YAML file in the
// format Prometheus exporters read (exporter-toolkit's web configuration), so that the
// file a site already has for its exporters serves here too:
//
//   tls_server_config:
//     cert_file: server.crt          # PEM; relative paths are from the file's directory
//     key_file: server.key
//     client_ca_file: clients.pem     # with client_auth_type below
//     client_auth_type: RequireAndVerifyClientCert   # or VerifyClientCertIfGiven,
//                                                    # NoClientCert (the default)
//     min_version: TLS12              # TLS10 to TLS13; TLS12 by default
//     max_version: TLS13
//   basic_auth_users:
//     prometheus: $2y$10$...         # bcrypt hashes (htpasswd -nBC 10 NAME)
//
// A key the gateway does not take (cipher_suites, client_allowed_sans, http_server_config,
// ...) is an error rather than silently ignored: a restriction the file asks for is never
// dropped. Error texts name keys and files, never a value (a hash is a secret).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ahu::ops {

struct TlsFiles {
  std::filesystem::path certFile;
  std::filesystem::path keyFile;
  std::filesystem::path clientCaFile;  // empty: none
  enum class ClientAuth { none, verifyIfGiven, requireAndVerify };
  ClientAuth clientAuth = ClientAuth::none;
  int minVersion = 0x0303;  // TLS 1.2, as the TLS record's version
  int maxVersion = 0;       // 0: the newest the library has
};

struct WebUser {
  std::string name;
  std::string hash;  // bcrypt
};

struct WebConfig {
  std::optional<TlsFiles> tls;
  std::vector<WebUser> users;  // none: no authentication
};

// Reads the text of a web configuration file that lives in `dir`; the text of what is
// wrong otherwise.
std::variant<WebConfig, std::string> ParseWebConfig(std::string_view yaml,
                                                    const std::filesystem::path& dir);

// Reads and parses the file.
std::variant<WebConfig, std::string> ReadWebConfig(const std::filesystem::path& file);

}  // namespace ahu::ops
