#pragma once
// The configuration file's keys: one table of every key the gateway reads, with the kind
// of value it takes, what its absence means and what it is for. The readers name their
// key through Key("Table.Name"), which does not compile for a key the table lacks, and
// read it with the lookups below (base/config/config.h's rules); --check-config
// (app/config_check.h) prints and checks every row, and calls every other key in the file
// unknown.
//
// A new key is one row of kConfigKeys (in the order --check-config prints them: the
// [Server] keys, then [Nimbra]) and reads through Key() where it is used; its kind picks
// the check (app/config_check.cpp), and docs/configuration.md gets its line. A test
// (tests/app/config_keys_test.cpp) fails on a lookup by a literal name that bypasses
// the table, and on a row that nothing reads.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/config/config.h"

namespace ahu::schema {

enum class KeyKind {
  Text,
  Url,   // an http:// or https:// address
  Port,  // an integer from 0 to 65535
  Boolean,
  Level,      // a "Server.RunMode" text
  Address,    // "host:port" to listen on, empty for off
  Directory,  // a path, made if absent; absent or empty for off
  Count,      // an integer above 0; absent or not above 0 for the default
  Ranges,     // IP addresses and CIDR ranges, separated by commas or blanks; empty for none
  WebConfig,  // a web configuration file (TLS, passwords), read as the status endpoint reads it
};

struct ConfigKey {
  std::string_view name;  // "Table.Key", letter case included
  KeyKind kind;
  std::string_view meaning;  // a line for the reader of --check-config
  bool required = false;     // absent or empty, the gateway cannot work
  int64_t byDefault = 0;     // Count: what absent, or not above 0, reads as (0: worked out);
                             // Boolean: 1 for a switch that is on unless turned off
  int64_t most = 0;          // Count: larger values are cut down to this (0: no bound)
  bool secret = false;       // a credential: --check-config says only whether it is set
};

inline constexpr ConfigKey kConfigKeys[] = {
    {"Server.RunMode", KeyKind::Level, "the gateway log's level", true},
    {"Server.Addr", KeyKind::Text, "the terminals' listen address; empty: every interface"},
    {"Server.Port", KeyKind::Port, "the terminals' listen port; 0: the system picks one"},
    {"Server.StatusAddr", KeyKind::Address, "the status endpoint, host:port; empty: none"},
    {"Server.StatusWebConfig", KeyKind::WebConfig,
     "the status endpoint's TLS and passwords (a Prometheus web configuration file)"},
    {"Server.KnownUnits", KeyKind::Count, "units the status endpoint remembers, online or not",
     false, 100'000, 10'000'000},
    {"Server.KnownUnitsMB", KeyKind::Count, "the most memory the remembered units take, in MiB",
     false, 128, int64_t{1} << 20},
    {"Server.FailingPolls", KeyKind::Count, "failed polls in a row from which a unit is failing",
     false, 3, 1'000'000},
    {"Server.Threads", KeyKind::Count, "io threads of the sessions; default: one per CPU", false, 0,
     256},
    {"Server.MaxConnections", KeyKind::Count,
     "terminal connections open at once at most; default: the open-file limit less a reserve"},
    {"Server.ReusePort", KeyKind::Boolean, "share the terminal port with other gateways"},
    {"Server.ProxyProtocol", KeyKind::Boolean,
     "every terminal connection starts with a PROXY protocol header"},
    {"Server.ProxyFrom", KeyKind::Ranges,
     "addresses and ranges of the balancers whose PROXY headers are believed; empty: any"},
    {"Server.MaxConnsPerAddr", KeyKind::Count,
     "terminal connections open at once from one address at most; default: no limit"},
    {"Server.RepeatedErrors", KeyKind::Text,
     "\"collapse\": a failure repeated at every poll in full once a run, then summed up"},
    {"Server.RegisterWithin", KeyKind::Count,
     "seconds for a terminal's registration packet to arrive; absent or 0: no limit", false, 0,
     86400},
    {"Server.AllowIds", KeyKind::Text,
     "the file of the identifiers allowed to register; empty: every identifier"},
    {"Server.DrainRate", KeyKind::Count, "terminal connections the drain closes a second", false,
     100, 1'000'000},
    {"Server.PayloadLines", KeyKind::Boolean, "the payload: line of every status report", false, 1},
    {"Nimbra.Server", KeyKind::Url, "the platform's HTTP API", true},
    {"Nimbra.ProductKey", KeyKind::Text, "the gateway's product key", true, 0, 0, true},
    {"Nimbra.DeviceCode", KeyKind::Text, "the gateway's device code", true},
    {"Nimbra.Debug", KeyKind::Boolean, "the cloud link's own log lines"},
    {"Nimbra.StoreDir", KeyKind::Directory, "the uplink store's directory; empty: no store"},
    {"Nimbra.StoreMaxMB", KeyKind::Count, "the most the store holds, in MiB", false, 1024,
     int64_t{1} << 24},
    {"Nimbra.StoreInflight", KeyKind::Count, "stored messages in flight at most", false, 1000,
     65535},
    {"Nimbra.StoreRate", KeyKind::Count, "stored messages sent per second at most", false, 2000,
     1'000'000'000},
    {"Nimbra.UseTls", KeyKind::Boolean, "MQTT over TLS (needs CaFile and KeyFile)"},
    {"Nimbra.CaFile", KeyKind::Text, "TLS: the client certificate (PEM) shown to the broker"},
    {"Nimbra.KeyFile", KeyKind::Text, "TLS: the client certificate's private key (PEM)"},
    {"Nimbra.BrokerCaFile", KeyKind::Text,
     "TLS: CA bundle (PEM) for the broker instead of the system's"},
};

// The row of `name`. Evaluated while compiling: a name that no row has fails the build.
consteval const ConfigKey& Key(std::string_view name) {
  for (const ConfigKey& key : kConfigKeys) {
    if (key.name == name) return key;
  }
  throw "not a key of kConfigKeys (schema/config_keys.h): add its row";
}

// The lookups, by row.
inline std::string ReadText(const ConfigKey& key) { return config::GetString(key.name); }
inline int64_t ReadInt(const ConfigKey& key) { return config::GetInt(key.name); }
inline bool ReadBool(const ConfigKey& key) { return config::GetBool(key.name, key.byDefault != 0); }
// A Count: the value when it is above 0 (cut down to `most`), else `byDefault`.
inline int64_t ReadCount(const ConfigKey& key) {
  const int64_t value = config::GetInt(key.name);
  if (value <= 0) return key.byDefault;
  return key.most > 0 && value > key.most ? key.most : value;
}

}  // namespace ahu::schema
