/*
 * Judges the loaded configuration key by key and reports what the gateway would make of it.
 * CheckConfig prints each known key with its effective value, gathers findings from CheckValue,
 * the unknown-key search, the secret-file check and the proxy check, then prints them and derives
 * the exit status. WarnAboutUnknownKeys runs the same unknown-key search but only logs. The state
 * they share is the configuration held by the reader in base/config: many checks take a value's
 * form from the JSON tree but its meaning from that reader, so both must describe the same loaded
 * file.
 */
#include "app/config_check.h"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <variant>

#include "base/config/config.h"
#include "base/config/values.h"
#include "base/json/json.h"
#include "base/log/log.h"
#include "base/tcp/address.h"
#include "base/tcp/address_ranges.h"
#include "base/text/ascii.h"
#include "base/text/display.h"
#include "ops/web_security.h"

namespace ahu {
namespace {

using Json = nlohmann::json;

using schema::kConfigKeys;

// Optimal string alignment distance: insertions, deletions, substitutions and swaps of
// two neighbours each cost one.
size_t EditDistance(std::string_view a, std::string_view b) {
  const size_t n = a.size(), m = b.size();
  // d[i][j] is the distance between the first i characters of a and the first j of b. Row 0 and
  // column 0 are distances to the empty text, which cost one edit per character.
  std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
  for (size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (size_t i = 1; i <= n; ++i) {
    for (size_t j = 1; j <= m; ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // The last two characters are the same pair in reverse order, so one swap on top of
      // d[i-2][j-2] may be cheaper. "prot" against "port" costs 1 this way; two substitutions
      // would cost 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[n][m];
}

std::string_view LastPart(std::string_view key) {
  // "Server.Port" gives "Port"; a key without a dot is returned whole. The result views the
  // caller's text, which must outlive it.
  const auto dot = key.rfind('.');
  return dot == std::string_view::npos ? key : key.substr(dot + 1);
}

void CollectUnknown(const Json& node, const std::string& path, std::vector<std::string>& out) {
  for (auto it = node.begin(); it != node.end(); ++it) {
    const std::string key = path.empty() ? it.key() : path + "." + it.key();
    const bool known = std::any_of(std::begin(kConfigKeys), std::end(kConfigKeys),
                                   [&](const ConfigKey& k) { return k.name == key; });
    // A known path ends the walk here, even when its value is a table: nothing below it is
    // reported, and CheckValue judges the value itself.
    if (known) continue;
    // A table is entered rather than reported, so the output names the values inside it. An empty
    // table is passed over, and an array is reported as one value without looking at its elements.
    if (it->is_object() && !it->empty()) {
      CollectUnknown(*it, key, out);
    } else if (!it->is_object()) {
      out.push_back(key);
    }
  }
}

std::string KindName(const Json& v) {
  if (v.is_object()) return "a table";
  if (v.is_array()) return "an array";
  if (v.is_boolean()) return "a boolean";
  if (v.is_number()) return "a number";
  // Null would end up here too, but CheckValue handles null as absent before it asks for a kind.
  return "a text";
}

// The value as the file holds it, for messages.
std::string Written(const Json& v) {
  if (v.is_string()) {
    std::string out;
    ahu::json::AppendQuoted(out, v.get<std::string>());
    return out;
  }
  // Compact output on one line. The replace handler substitutes invalid UTF-8, where the default
  // handler would throw in the middle of a report.
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool IsWord(std::string_view text, std::initializer_list<std::string_view> words) {
  // Only the text is lowered, so the words passed in must be lower case already.
  const std::string lower = text::LowerAscii(text);
  return std::find(words.begin(), words.end(), lower) != words.end();
}

// Whether a text is an integer as written ("+9000", "-1"), or a number with a fraction.
enum class NumberText { Integer, Fraction, None };
NumberText ClassifyNumber(std::string_view s) {
  // One sign is dropped before the digits are tested, so "-1" is an Integer while a lone "+" is
  // left empty and becomes None.
  if (s.starts_with('+') || s.starts_with('-')) s.remove_prefix(1);
  if (s.empty()) return NumberText::None;
  if (std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return NumberText::Integer;
  }
  char* end = nullptr;
  // strtod needs a terminated string, which a view does not promise. It must consume the whole
  // copy: "12.5" is a Fraction, "12x" stops at the x and is None. The finite test turns away "inf"
  // and "nan".
  const std::string copy(s);
  const double d = std::strtod(copy.c_str(), &end);
  if (end == copy.c_str() + copy.size() && std::isfinite(d)) return NumberText::Fraction;
  return NumberText::None;
}

Finding MakeError(std::string text) { return {true, std::move(text)}; }
Finding MakeWarning(std::string text) { return {false, std::move(text)}; }

// The integer the gateway reads from `v`, or the finding that the value is no integer (or
// one with a fraction, which is read truncated).
std::variant<int64_t, Finding> ReadInteger(std::string_view name, const Json& v) {
  // The number comes from the configuration reader and not from v, so the callers judge the value
  // the gateway will work with.
  if (v.is_number_integer() || v.is_number_unsigned()) return config::GetInt(name);
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // 10.0 equals its truncation and passes as an integer; 10.5 does not and gets the warning.
    if (d != std::trunc(d)) {
      return MakeWarning(fmt::format("{} = {} has a fraction: the gateway reads {}", name,
                                     Written(v), config::GetInt(name)));
    }
    return config::GetInt(name);
  }
  if (v.is_string()) {
    switch (ClassifyNumber(v.get<std::string>())) {
      case NumberText::Integer:
        return config::GetInt(name);
      case NumberText::Fraction:
        return MakeWarning(fmt::format("{} = {} has a fraction: the gateway reads {}", name,
                                       Written(v), config::GetInt(name)));
      case NumberText::None:
        return MakeError(fmt::format("{} = {} is not an integer: the gateway reads {}", name,
                                     Written(v), config::GetInt(name)));
    }
  }
  // Booleans, arrays and tables arrive here, since numbers and texts have returned above.
  return MakeError(fmt::format("{} is {}, not an integer: the gateway reads {}", name, KindName(v),
                               config::GetInt(name)));
}

std::optional<Finding> CheckPort(std::string_view name, const Json& v) {
  const auto read = ReadInteger(name, v);
  // A finding about the form of the value ends the check, so a port written as 70000.5 is reported
  // for its fraction and not for its range.
  if (const auto* finding = std::get_if<Finding>(&read)) return *finding;
  const int64_t port = std::get<int64_t>(read);
  if (port < 0 || port > 65535) {
    return MakeError(fmt::format("{} = {} is not a port (0 to 65535): the listener cannot open",
                                 name, Written(v)));
  }
  // Port 0 is within the range and can be bound, hence a warning and not an error.
  if (port == 0) {
    return MakeWarning(fmt::format("{} is 0: the system picks the port at every start", name));
  }
  return std::nullopt;
}

// A count or size that falls back on its default when it is not above 0.
std::optional<Finding> CheckCount(const ConfigKey& key, const Json& v) {
  const std::string name(key.name);
  const auto read = ReadInteger(name, v);
  if (const auto* finding = std::get_if<Finding>(&read)) return *finding;
  const int64_t count = std::get<int64_t>(read);
  // This comes before the upper bound, so a zero or negative count is reported as falling back on
  // the default.
  if (count <= 0) {
    return MakeWarning(
        fmt::format("{} = {} is not above 0: the default is used", name, Written(v)));
  }
  // A most of 0 means the key has no upper bound. With a bound of 100, a count of 250 is reported
  // as read as 100.
  if (key.most > 0 && count > key.most) {
    return MakeWarning(fmt::format("{} = {} is above {}: the gateway reads {}", name, Written(v),
                                   key.most, key.most));
  }
  return std::nullopt;
}

// The platform's address: the request paths are appended to it, and the HTTP client
// speaks only http and https.
std::optional<Finding> CheckUrl(std::string_view name, const Json& v) {
  const std::string text = config::GetString(name);
  const std::string lower = text::LowerAscii(text);
  for (std::string_view scheme : {"http://", "https://"}) {
    if (lower.starts_with(scheme) && lower.size() > scheme.size()) return std::nullopt;
  }
  return MakeError(
      fmt::format("{} = {} is not an http:// or https:// address: registration cannot be sent",
                  name, Written(v)));
}

// Why the gateway could not make or write its store in `dir`, or empty. What the store
// does at start-up (base/store/store.cpp), without making anything: the directory, or the
// nearest one above it that exists, must let this process write it. (As root that holds
// for most paths; the service's own user may still be refused.)
std::string StoreDirectoryFault(const std::string& dir) {
  namespace fs = std::filesystem;
  // The filesystem calls take this error code so that a failure, such as a directory that cannot
  // be searched, gives false instead of an exception that would end the report.
  std::error_code ec;
  fs::path at = fs::absolute(dir, ec);
  if (ec) return ec.message();
  if (fs::exists(at, ec)) {
    if (!fs::is_directory(at, ec)) return "it is not a directory";
    // Creating files in a directory needs search permission as well as write permission.
    if (::access(at.c_str(), W_OK | X_OK) != 0) {
      return std::string("it cannot be written: ") + std::strerror(errno);
    }
    const fs::path file = at / "uplink.db";
    // A missing uplink.db is no fault, because the directory has just been found writable. An
    // existing one must be both readable and writable.
    if (fs::exists(file, ec) && ::access(file.c_str(), R_OK | W_OK) != 0) {
      return "its file uplink.db cannot be read and written: " + std::string(std::strerror(errno));
    }
    return {};
  }
  // Made at start-up: the nearest directory that exists must take it.
  fs::path parent = at.parent_path();
  // For /var/lib/a/b where only /var/lib exists, the walk goes from /var/lib/a to /var/lib and
  // stops. The root test is needed for termination, since the parent of the root is the root
  // itself.
  while (!parent.empty() && !fs::exists(parent, ec) && parent != parent.root_path()) {
    parent = parent.parent_path();
  }
  // The nearest existing path may be a plain file, in which no directory can be made.
  if (!fs::is_directory(parent, ec))
    return "it cannot be made: " + parent.string() + " is no directory";
  if (::access(parent.c_str(), W_OK | X_OK) != 0) {
    return "it cannot be made in " + parent.string() + ": " + std::strerror(errno);
  }
  return {};
}

// Why the status endpoint could not listen on `hostPort`, or empty: the endpoint's own
// attempts (ops/status_server.cpp), each endpoint in turn, bound and closed at once.
// `inUse`: it failed only because something listens there now.
std::string BindFault(const tcp::HostPort& hostPort, bool& inUse) {
  inUse = false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // With a null host, AI_PASSIVE yields the wildcard address. AI_NUMERICSERV keeps the port from
  // being looked up as a service name.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  hints.ai_family = AF_UNSPEC;
  const std::string port = std::to_string(hostPort.port);
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(hostPort.host.empty() ? nullptr : hostPort.host.c_str(),
                                   port.c_str(), &hints, &found);
      rc != 0) {
    return std::string("its host does not resolve: ") + ::gai_strerror(rc);
  }
  // Each failed attempt overwrites this text, so when no address works the caller sees the reason
  // of the last one.
  std::string fault = "no address to bind";
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      fault = std::strerror(errno);
      continue;
    }
    // Without SO_REUSEADDR, connections still in TIME_WAIT from an earlier run could make the bind
    // fail although nothing listens.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (a->ai_family == AF_INET6 && hostPort.host.empty()) {
      const int off = 0;  // every interface: IPv4 too, as the endpoint listens
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    const bool bound = ::bind(fd, a->ai_addr, a->ai_addrlen) == 0;
    if (!bound) {
      // errno is read before the close below, which may change it.
      inUse = errno == EADDRINUSE;
      fault = std::strerror(errno);
    }
    ::close(fd);
    // One bound address is enough: clearing the fault discards the failures of earlier addresses.
    // inUse may still be set from one of them, so it has a meaning only when the returned fault is
    // not empty.
    if (bound) {
      fault.clear();
      break;
    }
  }
  ::freeaddrinfo(found);
  return fault;
}

}  // namespace

// Works in two passes: the whole dotted key against every known key, then only the part after the
// last dot. The second pass finds a correct name under the wrong table, which the first sees as
// many edits away.
std::string NearestKnownKey(std::string_view key) {
  const std::string lower = text::LowerAscii(key);
  std::string best;
  size_t bestDistance = SIZE_MAX;
  for (const ConfigKey& k : kConfigKeys) {
    const size_t d = EditDistance(lower, text::LowerAscii(k.name));
    // Strictly less, so among equally near keys the first in the table wins.
    if (d < bestDistance) {
      bestDistance = d;
      best = k.name;
    }
  }
  // The tolerance grows with the length: up to 11 characters two edits are allowed, and a key of
  // 20 characters allows five. "Server.Prot" is one swap from "Server.Port" and is accepted here.
  if (bestDistance <= std::max<size_t>(2, key.size() / 4)) return best;
  // The right key in the wrong table, or at the top ("Port", "Nimbra.Port").
  const std::string last = text::LowerAscii(LastPart(key));
  for (const ConfigKey& k : kConfigKeys) {
    // A last part of up to four characters must match exactly, since one edit in so short a name
    // could reach an unrelated key. Longer ones may differ by one edit. The first match in table
    // order is returned.
    if (EditDistance(last, text::LowerAscii(LastPart(k.name))) <= (last.size() > 4 ? 1u : 0u)) {
      return std::string(k.name);
    }
  }
  return {};
}

std::string BesideConfigFile(const std::string& setting) {
  if (setting.empty()) return {};
  const std::filesystem::path path(setting);
  if (path.is_absolute()) return setting;
  const config::Current current = config::Loaded();
  // Without a configuration file there is no directory to resolve against, so the path stays
  // relative to the working directory.
  if (!current.file) return setting;
  // "web.yml" with /etc/ahu/config.toml becomes /etc/ahu/web.yml. The normalising works on the
  // text alone, so "../" is folded without looking at the disk or at symbolic links.
  return (current.file->parent_path() / path).lexically_normal().string();
}

std::vector<std::string> UnknownKeys(const Json& tree) {
  std::vector<std::string> out;
  // A null tree, as left by a file that cannot be parsed, gives an empty list.
  if (tree.is_object()) CollectUnknown(tree, "", out);
  return out;
}

// Handles absence first, then required keys that are empty, then the rules of the key's kind. At
// most one finding is returned per key, so the order decides which problem is named.
std::optional<Finding> CheckValue(const ConfigKey& key, const Json* value) {
  const std::string name(key.name);
  // An explicit null is treated like a missing key. Level, Port and Url have consequences of their
  // own when absent, so they are reported whether or not the key is marked required.
  if (value == nullptr || value->is_null()) {
    switch (key.kind) {
      case KeyKind::Level:
        return MakeError(
            fmt::format("{} is absent: start-up stops with \"invalid level string: \"", name));
      case KeyKind::Port:
        return MakeWarning(
            fmt::format("{} is absent: the system picks the port at every start", name));
      case KeyKind::Url:
        return MakeError(fmt::format("{} is absent: registration cannot be sent", name));
      default:
        if (key.required) {
          return MakeError(fmt::format("{} is absent: the platform will refuse the gateway", name));
        }
        return std::nullopt;
    }
  }
  const Json& v = *value;
  const bool structured = v.is_object() || v.is_array();
  // Tables and arrays are left out here so that the switch below reports them as the wrong kind.
  if (key.required && !structured && config::GetString(name).empty()) {
    return MakeError(key.kind == KeyKind::Url
                         ? fmt::format("{} is empty: registration cannot be sent", name)
                         : fmt::format("{} is empty: the platform will refuse the gateway", name));
  }
  switch (key.kind) {
    case KeyKind::WebConfig: {
      if (structured) {
        return MakeError(fmt::format("{} is {}, not a file name", name, KindName(v)));
      }
      // The name is resolved against the configuration file's directory before loading. An empty
      // setting names no file and is no fault.
      const std::string file = BesideConfigFile(config::GetString(name));
      if (file.empty()) return std::nullopt;
      auto loaded = ops::LoadWebSecurity(file);
      // When the result holds a string, that string is the reason the file was refused.
      if (const auto* wrong = std::get_if<std::string>(&loaded)) {
        return MakeError(
            fmt::format("{} cannot be used: {}: the status endpoint is not served", name, *wrong));
      }
      return std::nullopt;
    }
    case KeyKind::Text:
    case KeyKind::Url:
    case KeyKind::Directory:
      if (structured) {
        return MakeError(fmt::format("{} is {}, not a text: the gateway reads its JSON form", name,
                                     KindName(v)));
      }
      if (key.kind == KeyKind::Url) return CheckUrl(name, v);
      if (key.kind == KeyKind::Directory) {
        const std::string dir = config::GetString(name);
        // An empty directory setting leaves the store off, so there is nothing to check.
        if (dir.empty()) return std::nullopt;
        if (const std::string fault = StoreDirectoryFault(dir); !fault.empty()) {
          return MakeError(fmt::format("{} = {} cannot be used: {}: the gateway runs without it",
                                       name, Written(v), fault));
        }
      }
      return std::nullopt;
    case KeyKind::Ranges: {
      if (structured) {
        return MakeError(fmt::format("{} is {}, not a text: the gateway reads its JSON form", name,
                                     KindName(v)));
      }
      // Needed only as the parser's output: the check uses the returned text, which is empty on
      // success.
      tcp::AddressRanges ranges;
      if (const std::string bad = tcp::AddressRanges::Parse(config::GetString(name), ranges);
          !bad.empty()) {
        return MakeError(
            fmt::format("{} = {}: {}: the gateway does not start", name, Written(v), bad));
      }
      return std::nullopt;
    }
    case KeyKind::Port:
      return CheckPort(name, v);
    case KeyKind::Count:
      return CheckCount(key, v);
    case KeyKind::Boolean:
      // Any number is accepted, not just 0 and 1. Texts must be one of the listed words in any
      // letter case, and the empty text is among them.
      if (v.is_boolean() || v.is_number()) return std::nullopt;
      if (v.is_string() &&
          IsWord(v.get<std::string>(), {"", "0", "no", "off", "false", "1", "yes", "on", "true"})) {
        return std::nullopt;
      }
      return MakeError(fmt::format("{} = {} is not a boolean: the gateway reads {}", name,
                                   Written(v), config::GetBool(name) ? "true" : "false"));
    case KeyKind::Level: {
      const std::string text = config::GetString(name);
      if (log::ParseLevel(text)) return std::nullopt;
      return MakeError(fmt::format("{} = {}: start-up stops with \"invalid level string: {}\"",
                                   name, Written(v), text));
    }
    case KeyKind::Address: {
      if (structured) {
        return MakeError(fmt::format("{} is {}, not a host:port text", name, KindName(v)));
      }
      const std::string text = config::GetString(name);
      if (text.empty()) return std::nullopt;
      tcp::HostPort hostPort;
      // A set error code tests true, so the body runs only when the text could not be split.
      if (std::error_code ec = tcp::SplitHostPort(text, hostPort)) {
        return MakeError(
            fmt::format("{} = {} is not host:port: {}", name, Written(v), ec.message()));
      }
      bool inUse = false;
      // This really binds the address for a moment, so the answer depends on the machine and on
      // what runs there at the time of the check.
      if (const std::string fault = BindFault(hostPort, inUse); !fault.empty()) {
        // In use is a moment's state, not the setting's: most likely the gateway that
        // runs now, checked before a restart.
        if (inUse) {
          return MakeWarning(
              fmt::format("{} = {} is in use now (a gateway already running?): the status endpoint "
                          "cannot listen while it is",
                          name, Written(v)));
        }
        return MakeError(fmt::format("{} = {} cannot be bound ({}): the gateway runs without it",
                                     name, Written(v), fault));
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<Finding> SecretFileFinding(const std::filesystem::path& file) {
  // Asks the loaded configuration, not the file's text, whether any key marked secret has a value.
  // A file without one may be readable by everyone.
  const bool holdsSecret =
      std::any_of(std::begin(kConfigKeys), std::end(kConfigKeys),
                  [](const ConfigKey& k) { return k.secret && !schema::ReadText(k).empty(); });
  struct stat st {};
  // Only the read bit for others counts: mode 0644 is reported, 0640 is not. A file whose status
  // cannot be read gives no finding.
  if (!holdsSecret || ::stat(file.c_str(), &st) != 0 || (st.st_mode & S_IROTH) == 0) {
    return std::nullopt;
  }
  // The mask drops the file type bits, so a regular file shows 0644 and not 100644.
  return MakeWarning(
      fmt::format("{} holds the product key and every user may read it (mode {:04o}): chmod o-r {}",
                  file.string(), st.st_mode & 07777, file.string()));
}

namespace {

// Server.ProxyProtocol and Server.ProxyFrom go together: the list alone has no use, and
// without it a client that reaches the port directly may send a header of its own.
std::optional<Finding> ProxyFinding() {
  const bool proxy = schema::ReadBool(schema::Key("Server.ProxyProtocol"));
  tcp::AddressRanges from;
  if (!tcp::AddressRanges::Parse(schema::ReadText(schema::Key("Server.ProxyFrom")), from).empty()) {
    return std::nullopt;  // an error of its own already
  }
  // Parsing an empty list succeeds and leaves no ranges, which is how an unset Server.ProxyFrom
  // gets here.
  if (proxy && from.Empty()) {
    return MakeWarning(
        "Server.ProxyProtocol is on and Server.ProxyFrom is empty: a client that reaches the "
        "terminal port directly may send a PROXY header and claim any address");
  }
  if (!proxy && !from.Empty()) {
    return MakeWarning(
        "Server.ProxyFrom is set but Server.ProxyProtocol is off: the list has no use");
  }
  return std::nullopt;
}

}  // namespace

int CheckConfig(std::string& out) {
  const config::Current current = config::Loaded();
  if (!current.file) {
    out += "error: no configuration file found (the places searched are listed above)\n";
    return 2;
  }
  out += fmt::format("configuration file: {}\n", current.file->string());
  // A file was found but gave no tree. Going on would list defaults as if they had been read from
  // it.
  if (current.tree.is_null()) {
    out += "error: the file cannot be parsed (the reason is above)\n";
    return 2;
  }

  // The longest name sets the column width, so the equals signs line up.
  size_t width = 0;
  for (const ConfigKey& k : kConfigKeys) width = std::max(width, k.name.size());
  std::vector<Finding> findings;
  for (const ConfigKey& k : kConfigKeys) {
    const std::string name(k.name);
    std::string shown;
    // What the gateway reads: a count its default (0 where the gateway works it out) when
    // not above 0, or its bound.
    switch (k.kind) {
      case KeyKind::Port:
        shown = std::to_string(schema::ReadInt(k));
        break;
      case KeyKind::Count:
        shown = std::to_string(schema::ReadCount(k));
        break;
      case KeyKind::Boolean:
        shown = schema::ReadBool(k) ? "true" : "false";
        break;
      default:
        if (k.secret && !schema::ReadText(k).empty()) {
          // A credential is not for the terminal's scroll-back or a CI log.
          shown = fmt::format("(set, {} bytes)", schema::ReadText(k).size());
        } else {
          ahu::json::AppendQuoted(shown, schema::ReadText(k));
        }
    }
    const Json* value = config::Find(current.tree, k.name);
    const char* note = value == nullptr ? " (absent)" : "";
    // ReadInt gives the number as written and ReadCount the one in effect. A count written as 0 is
    // therefore shown with its default and the note says where that came from.
    if (k.kind == KeyKind::Count && schema::ReadInt(k) <= 0) {
      note = value == nullptr ? " (absent: the default)" : " (the default)";
    }
    out += fmt::format("{:<{}} = {}{}\n", name, width, shown, note);
    // Findings are held back until every key has been listed, so they stand together at the end of
    // the report.
    if (auto finding = CheckValue(k, value)) findings.push_back(std::move(*finding));
  }
  // Near a known key, an unknown one is most likely that key misspelt, which the gateway
  // then reads as absent: an error. Others may be a site's own: a warning.
  for (const std::string& key : UnknownKeys(current.tree)) {
    const std::string nearest = NearestKnownKey(key);
    findings.push_back(
        nearest.empty()
            ? MakeWarning(fmt::format("{} is not a key the gateway reads", text::Displayed(key)))
            : MakeError(fmt::format("{} is not a key the gateway reads: did you mean {}?",
                                    text::Displayed(key), nearest)));
  }

  if (auto finding = SecretFileFinding(*current.file)) findings.push_back(std::move(*finding));
  if (auto finding = ProxyFinding()) findings.push_back(std::move(*finding));

  size_t errors = 0;
  for (const Finding& f : findings) {
    out += fmt::format("{}: {}\n", f.error ? "error" : "warning", f.text);
    errors += f.error ? 1 : 0;
  }
  // Every finding is either an error or a warning, so the remainder is the warning count. Warnings
  // alone leave the exit status at 0.
  const size_t warnings = findings.size() - errors;
  if (errors > 0) {
    out += fmt::format("configuration has {} error(s) and {} warning(s)\n", errors, warnings);
    return 2;
  }
  out += fmt::format("configuration usable, {} warning(s)\n", warnings);
  return 0;
}

void WarnAboutUnknownKeys() {
  const config::Current current = config::Loaded();
  // With no file there is no key to name, and start-up goes on without a record.
  if (!current.file) return;
  for (const std::string& key : UnknownKeys(current.tree)) {
    const std::string nearest = NearestKnownKey(key);
    if (nearest.empty()) {
      log::Warningf("configuration key {} in {} is not one the gateway reads", text::Displayed(key),
                    current.file->string());
    } else {
      log::Warningf("configuration key {} in {} is not one the gateway reads: did you mean {}?",
                    text::Displayed(key), current.file->string(), nearest);
    }
  }
}

}  // namespace ahu
