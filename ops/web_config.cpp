/*
 * Turns the text of a web configuration into a WebConfig, or into one line saying what is wrong.
 * ReadWebConfig reads the file whole and hands its text and directory to ParseWebConfig, which
 * walks the top-level map and leaves the TLS section to ReadTls. The first problem found ends the
 * parse, and no half-read configuration comes back. Certificate and key paths are only worked out
 * here, not opened.
 */
#include "ops/web_config.h"

#include <yaml-cpp/yaml.h>

#include <fstream>
#include <set>
#include <sstream>

namespace ahu::ops {
namespace {

using Result = std::variant<WebConfig, std::string>;

// A scalar text, or none when the node is not one.
std::optional<std::string> Scalar(const YAML::Node& node) {
  // A key with nothing after it is a null node in YAML, not a scalar, so a bare "cert_file:" gives
  // none and is reported by the callers.
  if (!node.IsScalar()) return std::nullopt;
  return node.Scalar();
}

// The numbers rise with the protocol version, so two of them compare directly, and they are the
// values OpenSSL's version calls take.
std::optional<int> TlsVersion(const std::string& name) {
  if (name == "TLS10") return 0x0301;
  if (name == "TLS11") return 0x0302;
  if (name == "TLS12") return 0x0303;
  if (name == "TLS13") return 0x0304;
  return std::nullopt;
}

// bcrypt: "$2a$", "$2b$" or "$2y$", a two-digit cost, "$", 53 characters of salt and hash.
bool IsBcrypt(const std::string& hash) {
  // The length comes first, so that the fixed positions below exist: 7 characters of prefix and 53
  // of salt and hash make 60.
  if (hash.size() != 60 || hash[0] != '$' || hash[1] != '2' || hash[3] != '$' || hash[6] != '$') {
    return false;
  }
  if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') return false;
  if (hash[4] < '0' || hash[4] > '3' || hash[5] < '0' || hash[5] > '9') return false;
  // bcrypt has its own base64 alphabet, with "." and "/" and no "+" or "=" padding.
  for (size_t i = 7; i < hash.size(); ++i) {
    const char c = hash[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// Returns the error text, so none means success. `tls` is filled key by key and may be half set
// after an error; the caller then drops it.
std::optional<std::string> ReadTls(const YAML::Node& node, const std::filesystem::path& dir,
                                   TlsFiles& tls) {
  if (!node.IsMap()) return "tls_server_config is not a map";
  // Kept as text until the whole map is read, since the mode is judged together with
  // client_ca_file, which may come later.
  std::string clientAuth = "NoClientCert";
  for (const auto& entry : node) {
    const std::string key = entry.first.Scalar();
    static const std::set<std::string> kTaken = {"cert_file",      "key_file",
                                                 "client_ca_file", "client_auth_type",
                                                 "min_version",    "max_version"};
    if (!kTaken.contains(key)) return "tls_server_config." + key + " is not supported here";
    const auto value = Scalar(entry.second);
    if (!value) return "tls_server_config." + key + " is not a text";
    // With `dir` "/etc/gw", "server.crt" becomes "/etc/gw/server.crt", while "/tls/server.crt"
    // stays as it is.
    auto path = [&dir](const std::string& v) {
      const std::filesystem::path p(v);
      return p.is_absolute() ? p : dir / p;
    };
    if (key == "cert_file") {
      tls.certFile = path(*value);
    } else if (key == "key_file") {
      tls.keyFile = path(*value);
    } else if (key == "client_ca_file") {
      tls.clientCaFile = path(*value);
    } else if (key == "client_auth_type") {
      clientAuth = *value;
    } else {
      // Only min_version and max_version get here, because kTaken has turned away unknown keys and
      // the branches above took the others. A key added to kTaken needs its own branch, or it is
      // read as a version.
      const auto version = TlsVersion(*value);
      if (!version) return "tls_server_config." + key + " is not one of TLS10, TLS11, TLS12, TLS13";
      (key == "min_version" ? tls.minVersion : tls.maxVersion) = *version;
    }
  }
  // Checks that span several keys wait for the end of the loop, as YAML keys may come in any
  // order.
  if (tls.certFile.empty() || tls.keyFile.empty()) {
    return std::string("tls_server_config needs both cert_file and key_file");
  }
  if (clientAuth == "NoClientCert") {
    tls.clientAuth = TlsFiles::ClientAuth::none;
  } else if (clientAuth == "VerifyClientCertIfGiven") {
    tls.clientAuth = TlsFiles::ClientAuth::verifyIfGiven;
  } else if (clientAuth == "RequireAndVerifyClientCert") {
    tls.clientAuth = TlsFiles::ClientAuth::requireAndVerify;
  } else {
    return "tls_server_config.client_auth_type is not one of NoClientCert, "
           "VerifyClientCertIfGiven, RequireAndVerifyClientCert";
  }
  if (tls.clientAuth != TlsFiles::ClientAuth::none && tls.clientCaFile.empty()) {
    return std::string("tls_server_config.client_auth_type needs client_ca_file");
  }
  // A max_version alone is held against the default minimum: TLS11 (0x0302) without a min_version
  // is below TLS12 (0x0303) and is refused. 0 means no upper bound and skips the check.
  if (tls.maxVersion != 0 && tls.maxVersion < tls.minVersion) {
    return std::string("tls_server_config.max_version is below min_version");
  }
  return std::nullopt;
}

}  // namespace

Result ParseWebConfig(std::string_view yaml, const std::filesystem::path& dir) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    // The position and the parser's reason; never the text around it.
    return "not YAML: line " + std::to_string(e.mark.line + 1) + ", column " +
           std::to_string(e.mark.column + 1) + ": " + e.msg;
  }
  WebConfig config;
  if (root.IsNull()) return config;  // an empty file: plain HTTP, no passwords
  if (!root.IsMap()) return std::string("the file is not a map of settings");
  for (const auto& entry : root) {
    // A key that is itself a list or a map has no text to show; "?" stands in for it and falls
    // through to the unsupported-key error.
    const std::string key = entry.first.IsScalar() ? entry.first.Scalar() : std::string("?");
    const YAML::Node& value = entry.second;
    if (key == "tls_server_config") {
      // A section heading with nothing under it counts as absent, so the endpoint stays without
      // TLS.
      if (value.IsNull()) continue;
      TlsFiles tls;
      // Filled apart from `config`, so that `config.tls` is set only by a section that passed
      // every check.
      if (auto wrong = ReadTls(value, dir, tls)) return *wrong;
      config.tls = std::move(tls);
    } else if (key == "basic_auth_users") {
      if (value.IsNull()) continue;
      if (!value.IsMap()) return std::string("basic_auth_users is not a map of users");
      // Finds a name given twice, which would otherwise leave two hashes for one user.
      std::set<std::string> seen;
      for (const auto& user : value) {
        const auto name = Scalar(user.first);
        const auto hash = Scalar(user.second);
        if (!name || name->empty())
          return std::string("basic_auth_users has a user without a name");
        // Basic authentication sends "name:password": a name with a colon cannot log in.
        if (name->find(':') != std::string::npos) {
          return std::string("basic_auth_users has a name with a colon");
        }
        if (!seen.insert(*name).second) return "basic_auth_users." + *name + " is there twice";
        if (!hash || !IsBcrypt(*hash)) return "basic_auth_users." + *name + " is not a bcrypt hash";
        config.users.push_back({*name, *hash});
      }
    } else {
      return key + " is not supported here";
    }
  }
  return config;
}

Result ReadWebConfig(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return file.string() + ": cannot be read";
  std::ostringstream text;
  text << in.rdbuf();
  // The file's directory is the base for relative paths. For a bare "web.yml" it is empty, so
  // those paths stay relative to the working directory.
  auto parsed = ParseWebConfig(text.str(), file.parent_path());
  if (auto* wrong = std::get_if<std::string>(&parsed)) return file.string() + ": " + *wrong;
  return parsed;
}

}  // namespace ahu::ops
