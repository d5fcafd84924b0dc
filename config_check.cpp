/*
 * Checks the loaded configuration against a fixed table of keys. CheckConfig lists each known key
 * as the config getters read it, hands its JSON node to CheckValue, then adds a warning for each
 * unknown key with the nearest known spelling; the findings decide its exit code.
 * WarnAboutUnknownKeys does only the unknown-key part, into the log. The checks judge the JSON
 * node but quote what the getters return, so both must come from the same load.
 */
#include "config_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <variant>

#include "base/config/config.h"
#include "base/config/values.h"
#include "base/json/json.h"
#include "base/log/log.h"
#include "base/tcp/address.h"
#include "base/text/ascii.h"

namespace ahu {
namespace {

using Json = nlohmann::json;

// Table order is the order of the listing, and it settles ties in NearestKnownKey. Adding a key
// means raising the size as well; its kind selects the check in CheckValue.
constexpr std::array<KnownKey, 15> kKnownKeys = {{
    {"Server.RunMode", KeyKind::Level},
    {"Server.Addr", KeyKind::Text},
    {"Server.Port", KeyKind::Port},
    {"Server.StatusAddr", KeyKind::Address},
    {"Server.KnownUnits", KeyKind::Count},
    {"Server.FailingPolls", KeyKind::Count},
    {"Server.Threads", KeyKind::Count},
    {"Nimbra.Server", KeyKind::Text},
    {"Nimbra.ProductKey", KeyKind::Text},
    {"Nimbra.DeviceCode", KeyKind::Text},
    {"Nimbra.Debug", KeyKind::Boolean},
    {"Nimbra.StoreDir", KeyKind::Directory},
    {"Nimbra.StoreMaxMB", KeyKind::Count},
    {"Nimbra.StoreInflight", KeyKind::Count},
    {"Nimbra.StoreRate", KeyKind::Count},
}};

// Optimal string alignment distance: insertions, deletions, substitutions and swaps of
// two neighbours each cost one.
size_t EditDistance(std::string_view a, std::string_view b) {
  const size_t n = a.size(), m = b.size();
  // d[i][j] is the distance between the first i bytes of a and the first j of b. Row and column 0
  // compare with an empty text, so they cost one edit per byte.
  std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
  for (size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (size_t i = 1; i <= n; ++i) {
    for (size_t j = 1; j <= m; ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // The last two bytes are each other's swapped: one edit on top of the distance before both.
      // "prot" to "port" costs 1 this way, where two substitutions would cost 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[n][m];
}

// A key without a dot is its own last part.
std::string_view LastPart(std::string_view key) {
  const auto dot = key.rfind('.');
  return dot == std::string_view::npos ? key : key.substr(dot + 1);
}

// Gathers, under their full dotted paths, the keys missing from the table. Names are compared with
// their case, so "server.port" is collected too, and NearestKnownKey then finds its match at
// distance 0.
void CollectUnknown(const Json& node, const std::string& path, std::vector<std::string>& out) {
  for (auto it = node.begin(); it != node.end(); ++it) {
    const std::string key = path.empty() ? it.key() : path + "." + it.key();
    const bool known = std::any_of(kKnownKeys.begin(), kKnownKeys.end(),
                                   [&](const KnownKey& k) { return k.name == key; });
    // A known key is not descended into even when it holds a table; that is a wrong type, which
    // CheckValue reports.
    if (known) continue;
    // A table is not reported itself, only what lies in it: "Prot" inside "Server" comes out as
    // "Server.Prot". An empty table gives nothing, and an array is reported as one key.
    if (it->is_object() && !it->empty()) {
      CollectUnknown(*it, key, out);
    } else if (!it->is_object()) {
      out.push_back(key);
    }
  }
}

// Null would come out as a text here, but CheckValue answers null before any call.
std::string KindName(const Json& v) {
  if (v.is_object()) return "a table";
  if (v.is_array()) return "an array";
  if (v.is_boolean()) return "a boolean";
  if (v.is_number()) return "a number";
  return "a text";
}

// The value as the file holds it, for messages.
std::string Written(const Json& v) {
  if (v.is_string()) {
    std::string out;
    ahu::json::AppendQuoted(out, v.get<std::string>());
    return out;
  }
  // With the replace handler, invalid UTF-8 becomes a replacement character; the default handler
  // would throw in the middle of a report. The indent of -1 keeps the value on one line.
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Only the text is folded, so the words must be given in lower case.
bool IsWord(std::string_view text, std::initializer_list<std::string_view> words) {
  const std::string lower = text::LowerAscii(text);
  return std::find(words.begin(), words.end(), lower) != words.end();
}

// Whether a text is an integer as written ("+9000", "-1"), or a number with a fraction.
enum class NumberText { Integer, Fraction, None };
// One sign is dropped, then digits alone make an Integer, however many there are. Otherwise strtod
// must use up the whole text: "9.5" is a Fraction, while "80x" stops at the x and is None.
NumberText ClassifyNumber(std::string_view s) {
  if (s.starts_with('+') || s.starts_with('-')) s.remove_prefix(1);
  if (s.empty()) return NumberText::None;
  if (std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return NumberText::Integer;
  }
  char* end = nullptr;
  // strtod needs a terminated string, which a string_view does not promise. The isfinite test
  // below turns away "inf", "nan" and overflows such as "1e999".
  const std::string copy(s);
  const double d = std::strtod(copy.c_str(), &end);
  if (end == copy.c_str() + copy.size() && std::isfinite(d)) return NumberText::Fraction;
  return NumberText::None;
}

// Errors make CheckConfig return 2; warnings alone leave it at 0.
Finding MakeError(std::string text) { return {true, std::move(text)}; }
Finding MakeWarning(std::string text) { return {false, std::move(text)}; }

// The integer the gateway reads from `v`, or the finding that the value is no integer (or
// one with a fraction, which is read truncated).
std::variant<int64_t, Finding> ReadInteger(std::string_view name, const Json& v) {
  // The number comes from the getter, not from the node, so the callers' range checks judge what
  // the gateway will really use.
  if (v.is_number_integer() || v.is_number_unsigned()) return config::GetInt(name);
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // A float with a whole value passes: 9000.0 is accepted, 9000.5 gives the warning.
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
  return MakeError(fmt::format("{} is {}, not an integer: the gateway reads {}", name, KindName(v),
                               config::GetInt(name)));
}

std::optional<Finding> CheckPort(std::string_view name, const Json& v) {
  const auto read = ReadInteger(name, v);
  // A finding takes the integer's place, so the range is not looked at and a value yields one
  // finding at most.
  if (const auto* finding = std::get_if<Finding>(&read)) return *finding;
  const int64_t port = std::get<int64_t>(read);
  if (port < 0 || port > 65535) {
    return MakeError(fmt::format("{} = {} is not a port (0 to 65535): the listener cannot open",
                                 name, Written(v)));
  }
  // 0 is within the range and can be opened, hence a warning and not an error.
  if (port == 0) {
    return MakeWarning(fmt::format("{} is 0: the system picks the port at every start", name));
  }
  return std::nullopt;
}

// A count or size that falls back on its default when it is not above 0.
std::optional<Finding> CheckCount(std::string_view name, const Json& v) {
  const auto read = ReadInteger(name, v);
  if (const auto* finding = std::get_if<Finding>(&read)) return *finding;
  if (std::get<int64_t>(read) <= 0) {
    return MakeWarning(
        fmt::format("{} = {} is not above 0: the default is used", name, Written(v)));
  }
  return std::nullopt;
}

}  // namespace

// The table has static storage, so the span stays valid for the whole run.
std::span<const KnownKey> KnownKeys() { return kKnownKeys; }

// Compares whole keys first, then only their last parts; empty when neither comes close enough.
// Case is folded on both sides, so it costs no edits.
std::string NearestKnownKey(std::string_view key) {
  const std::string lower = text::LowerAscii(key);
  std::string best;
  size_t bestDistance = SIZE_MAX;
  for (const KnownKey& k : kKnownKeys) {
    const size_t d = EditDistance(lower, text::LowerAscii(k.name));
    if (d < bestDistance) {
      bestDistance = d;
      best = k.name;
    }
  }
  // Longer keys may differ more: 11 bytes allow 2 edits, 20 bytes allow 5. "Server.Prot" is one
  // swap from "Server.Port" and is matched here.
  if (bestDistance <= std::max<size_t>(2, key.size() / 4)) return best;
  // The right key in the wrong table, or at the top ("Port", "Nimbra.Port").
  const std::string last = text::LowerAscii(LastPart(key));
  for (const KnownKey& k : kKnownKeys) {
    // A last part of up to 4 bytes must match exactly, since one edit in a short word easily makes
    // another word: "sort" is not taken for "port".
    if (EditDistance(last, text::LowerAscii(LastPart(k.name))) <= (last.size() > 4 ? 1u : 0u)) {
      return std::string(k.name);
    }
  }
  return {};
}

std::vector<std::string> UnknownKeys(const Json& tree) {
  std::vector<std::string> out;
  // Only an object's iterators have keys; a null tree, as from a file that did not parse, gives an
  // empty list.
  if (tree.is_object()) CollectUnknown(tree, "", out);
  return out;
}

// Escapes control bytes so that a key from the file cannot break a message's line: a newline shows
// as \x0A. The loop variable is unsigned because a signed char would put UTF-8 bytes below 0x20
// and escape them too.
std::string ShownKey(std::string_view key) {
  std::string out;
  for (unsigned char c : key) {
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Gives the one finding for a known key's value, or none when it is acceptable. A null pointer
// means the key is absent, and an explicit JSON null is treated alike.
std::optional<Finding> CheckValue(const KnownKey& key, const Json* value) {
  const std::string name(key.name);
  if (value == nullptr || value->is_null()) {
    switch (key.kind) {
      case KeyKind::Level:
        return MakeError(
            fmt::format("{} is absent: start-up stops with \"invalid level string: \"", name));
      case KeyKind::Port:
        return MakeWarning(
            fmt::format("{} is absent: the system picks the port at every start", name));
      case KeyKind::Text:
        // Among the text keys only the Nimbra ones are required; an absent "Server.Addr" passes
        // silently.
        if (key.name.starts_with("Nimbra.")) {
          return MakeWarning(
              fmt::format("{} is absent: the platform will refuse the gateway", name));
        }
        return std::nullopt;
      default:
        return std::nullopt;
    }
  }
  const Json& v = *value;
  switch (key.kind) {
    case KeyKind::Text:
    case KeyKind::Directory:
      // Numbers and booleans pass as texts; only tables and arrays are errors.
      if (v.is_object() || v.is_array()) {
        return MakeError(fmt::format("{} is {}, not a text: the gateway reads its JSON form", name,
                                     KindName(v)));
      }
      return std::nullopt;
    case KeyKind::Port:
      return CheckPort(name, v);
    case KeyKind::Count:
      return CheckCount(name, v);
    case KeyKind::Boolean:
      // Any number will do, not just 0 and 1. Texts must be one of the words below in any case,
      // and the empty text is among them.
      if (v.is_boolean() || v.is_number()) return std::nullopt;
      if (v.is_string() &&
          IsWord(v.get<std::string>(), {"", "0", "no", "off", "false", "1", "yes", "on", "true"})) {
        return std::nullopt;
      }
      return MakeError(fmt::format("{} = {} is not a boolean: the gateway reads {}", name,
                                   Written(v), config::GetBool(name) ? "true" : "false"));
    case KeyKind::Level: {
      // The text is judged as the getter returns it, whatever JSON type the file holds.
      const std::string text = config::GetString(name);
      if (log::ParseLevel(text)) return std::nullopt;
      return MakeError(fmt::format("{} = {}: start-up stops with \"invalid level string: {}\"",
                                   name, Written(v), text));
    }
    case KeyKind::Address: {
      if (v.is_object() || v.is_array()) {
        return MakeError(fmt::format("{} is {}, not a host:port text", name, KindName(v)));
      }
      const std::string text = config::GetString(name);
      // An empty address is accepted before the split, which would otherwise report its missing
      // port.
      if (text.empty()) return std::nullopt;
      tcp::HostPort hostPort;
      // Only the error matters here; the host and port split off are dropped.
      if (std::error_code ec = tcp::SplitHostPort(text, hostPort)) {
        return MakeError(
            fmt::format("{} = {} is not host:port: {}", name, Written(v), ec.message()));
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Appends the whole report to out and returns 0 when the configuration is usable, 2 when it has an
// error or could not be loaded.
int CheckConfig(std::string& out) {
  const config::Current current = config::Loaded();
  if (!current.file) {
    out += "error: no configuration file found (the places searched are listed above)\n";
    return 2;
  }
  out += fmt::format("configuration file: {}\n", current.file->string());
  // Stops before the listing, where every key would otherwise be reported as absent.
  if (current.tree.is_null()) {
    out += "error: the file cannot be parsed (the reason is above)\n";
    return 2;
  }

  size_t width = 0;
  // The longest name sets the column: "Nimbra.StoreInflight" has 20 bytes, so "Server.Port" is
  // padded with 9 blanks.
  for (const KnownKey& k : kKnownKeys) width = std::max(width, k.name.size());
  std::vector<Finding> findings;
  for (const KnownKey& k : kKnownKeys) {
    const std::string name(k.name);
    std::string shown;
    switch (k.kind) {
      case KeyKind::Port:
        shown = std::to_string(config::GetInt(name));
        break;
      case KeyKind::Count:
        shown = std::to_string(config::GetInt(name));
        break;
      case KeyKind::Boolean:
        shown = config::GetBool(name) ? "true" : "false";
        break;
      default:
        ahu::json::AppendQuoted(shown, config::GetString(name));
    }
    const Json* value = config::Find(current.tree, k.name);
    const char* note = value == nullptr ? " (absent)" : "";
    // A count not above 0 is printed as read, so the note has to say that the default applies
    // instead.
    if (k.kind == KeyKind::Count && config::GetInt(name) <= 0) {
      note = value == nullptr ? " (absent: the default)" : " (the default)";
    }
    out += fmt::format("{:<{}} = {}{}\n", name, width, shown, note);
    // Findings are held back until every key is listed, so that they follow the listing together,
    // with the unknown keys last.
    if (auto finding = CheckValue(k, value)) findings.push_back(std::move(*finding));
  }
  for (const std::string& key : UnknownKeys(current.tree)) {
    const std::string nearest = NearestKnownKey(key);
    findings.push_back(MakeWarning(
        nearest.empty() ? fmt::format("{} is not a key the gateway reads", ShownKey(key))
                        : fmt::format("{} is not a key the gateway reads: did you mean {}?",
                                      ShownKey(key), nearest)));
  }

  size_t errors = 0;
  for (const Finding& f : findings) {
    out += fmt::format("{}: {}\n", f.error ? "error" : "warning", f.text);
    errors += f.error ? 1 : 0;
  }
  const size_t warnings = findings.size() - errors;
  if (errors > 0) {
    out += fmt::format("configuration has {} error(s) and {} warning(s)\n", errors, warnings);
    return 2;
  }
  out += fmt::format("configuration usable, {} warning(s)\n", warnings);
  return 0;
}

// Needs the configuration loaded and the log ready. It checks no values, and says nothing when
// there is no file.
void WarnAboutUnknownKeys() {
  const config::Current current = config::Loaded();
  if (!current.file) return;
  for (const std::string& key : UnknownKeys(current.tree)) {
    const std::string nearest = NearestKnownKey(key);
    if (nearest.empty()) {
      log::Warningf("configuration key {} in {} is not one the gateway reads", ShownKey(key),
                    current.file->string());
    } else {
      log::Warningf("configuration key {} in {} is not one the gateway reads: did you mean {}?",
                    ShownKey(key), current.file->string(), nearest);
    }
  }
}

}  // namespace ahu
