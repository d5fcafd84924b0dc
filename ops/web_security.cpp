/*
 * Makes a web configuration file ready for use and tells when its files have changed.
 * LoadWebSecurity stamps and parses the file, builds the TLS context if one is asked for, stamps
 * the files it names and sets up the password check. It returns either a complete, read-only
 * result or an error. Changed later compares the result's stamps with the disk, and a new load
 * makes a separate object.
 */
#include "ops/web_security.h"

#include <openssl/ssl.h>
#include <sys/stat.h>

#include <asio/ssl/context.hpp>

namespace ahu::ops {

FileStamp StampOf(const std::filesystem::path& path) {
  FileStamp stamp{.path = path};
  struct stat st {};
  // Any failure of stat leaves `exists` false and the numbers 0, so a file that stays missing
  // compares equal and one that appears or vanishes counts as changed.
  if (::stat(path.c_str(), &st) != 0) return stamp;
  stamp.exists = true;
  // Seconds and nanoseconds in one number: 5 s and 20 ns give 5000000020.
  stamp.modified = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  stamp.size = static_cast<uint64_t>(st.st_size);
  stamp.inode = static_cast<uint64_t>(st.st_ino);
  return stamp;
}

bool Changed(const std::vector<FileStamp>& stamps) {
  // Blocks for one stat per file and stops at the first difference; an empty list is unchanged.
  for (const FileStamp& s : stamps) {
    if (StampOf(s.path) != s) return true;
  }
  return false;
}

namespace {

// The TLS context of `tls`, or what is wrong with it.
std::variant<std::shared_ptr<asio::ssl::context>, std::string> MakeContext(const TlsFiles& tls) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  asio::error_code ec;
  // Compression is off because the compressed size can give away content, and renegotiation
  // because a client could use it to repeat costly handshakes.
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::single_dh_use |
                           SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION,
                       ec);
  // OpenSSL reads a maximum of 0 as the newest version it supports, so the default of TlsFiles
  // needs no special case.
  if (SSL_CTX_set_min_proto_version(native, tls.minVersion) != 1 ||
      SSL_CTX_set_max_proto_version(native, tls.maxVersion) != 1) {
    return std::string("tls_server_config: the TLS versions asked for are not available");
  }
  if (context->use_certificate_chain_file(tls.certFile.string(), ec); ec) {
    return "tls_server_config.cert_file " + tls.certFile.string() + ": " + ec.message();
  }
  if (context->use_private_key_file(tls.keyFile.string(), asio::ssl::context::pem, ec); ec) {
    return "tls_server_config.key_file " + tls.keyFile.string() + ": " + ec.message();
  }
  // Found here, a mismatched pair is a configuration error; otherwise it would only show up as
  // failing handshakes.
  if (SSL_CTX_check_private_key(native) != 1) {
    return std::string("tls_server_config: key_file does not belong to cert_file");
  }
  if (tls.clientAuth != TlsFiles::ClientAuth::none) {
    if (context->load_verify_file(tls.clientCaFile.string(), ec); ec) {
      return "tls_server_config.client_ca_file " + tls.clientCaFile.string() + ": " + ec.message();
    }
    const bool require = tls.clientAuth == TlsFiles::ClientAuth::requireAndVerify;
    // verify_peer alone asks for a certificate and refuses a bad one, but lets in a client that
    // sends none. The second flag refuses that client too.
    context->set_verify_mode(asio::ssl::verify_peer |
                             (require ? asio::ssl::verify_fail_if_no_peer_cert : 0));
  }
  return context;
}

}  // namespace

std::variant<std::shared_ptr<const WebSecurity>, std::string> LoadWebSecurity(
    const std::filesystem::path& file) {
  // Stamped before the read: if the file is written in between, the old stamp no longer matches
  // and Changed reports it.
  const FileStamp own = StampOf(file);
  auto parsed = ReadWebConfig(file);
  if (auto* wrong = std::get_if<std::string>(&parsed)) return *wrong;
  WebConfig& config = std::get<WebConfig>(parsed);
  auto security = std::make_shared<WebSecurity>();
  security->stamps.push_back(own);
  if (config.tls) {
    auto context = MakeContext(*config.tls);
    if (auto* wrong = std::get_if<std::string>(&context)) return file.string() + ": " + *wrong;
    security->tls = std::get<std::shared_ptr<asio::ssl::context>>(std::move(context));
    for (const auto* named :
         {&config.tls->certFile, &config.tls->keyFile, &config.tls->clientCaFile}) {
      if (!named->empty()) security->stamps.push_back(StampOf(*named));
    }
  }
  // Set even without users, where WebSecurity::Authenticates() turns false through Empty().
  // `config` is a reference into `parsed`, and its users are moved out here.
  security->passwords = std::make_shared<PasswordCheck>(std::move(config.users));
  return std::shared_ptr<const WebSecurity>(std::move(security));
}

}  // namespace ahu::ops
