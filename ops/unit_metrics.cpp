/*
 * Publishes figures about the known units, the refused status requests, the store's limit and the
 * build in the default metrics registry. All series are registered together the first time any
 * function here is called. The unit figures are copied from the terminal table whenever
 * SampleUnitMetrics runs, so they are as old as the last sample; the other values are set when
 * their event happens.
 */
#include "ops/unit_metrics.h"

#include <array>
#include <string>

#include "base/metrics/metrics.h"
#include "metrics/terminals.h"
#include "ops/build_info.h"

namespace ahu::ops {
namespace {

// Keeps references to the registered series, so an update needs no lookup by name; the registry
// must outlive them.
struct UnitSeries {
  explicit UnitSeries(metrics::Registry& r)
      : known(r.NewGauge("ahu_gateway_terminals_known",
                         "Units the gateway knows, online or offline (at most "
                         "Server.KnownUnits; the oldest offline ones are forgotten first).")),
        knownBytes(r.NewGauge("ahu_gateway_terminals_known_bytes",
                              "The memory the known units take, as counted against "
                              "Server.KnownUnitsMB (the oldest offline ones are forgotten "
                              "first).")),
        offline(r.NewGauge("ahu_gateway_terminals_offline", "Known units with no connection now.")),
        failing(r.NewGauge("ahu_gateway_terminals_failing",
                           "Online units whose last Server.FailingPolls or more status polls "
                           "in a row failed.")),
        unauthorized(r.NewCounter("ahu_gateway_status_unauthorized_total",
                                  "Requests to the status endpoint answered 401: no credentials, "
                                  "or not those of a user of Server.StatusWebConfig.")),
        storeLimit(r.NewGauge("ahu_gateway_store_limit_bytes",
                              "The most the on-disk store of uplink messages holds "
                              "(Nimbra.StoreMaxMB), in bytes; 0 without a store.")) {
    // One series per reason, stored at the reason's enum value. Registering them all at once makes
    // each exist before the first close of its kind.
    for (size_t i = 0; i < metrics::kCloseReasons; ++i) {
      closes[i] = &r.NewCounter(
          "ahu_gateway_terminal_closes_total",
          "Terminal connections closed, by reason: end_of_stream, connection_reset, "
          "read_error, write_failure, write_deadline, exception, shutdown, not_registered, "
          "not_allowed, drained, other.",
          {{"reason",
            std::string(metrics::CloseReasonName(static_cast<metrics::CloseReason>(i)))}});
    }
    // The information is in the labels and the value never changes, so no reference is kept.
    r.NewGauge(
         "ahu_gateway_build_info", "The gateway's version and source revision; always 1.",
         {{"version", std::string(BuildVersion())}, {"revision", std::string(BuildRevision())}})
        .Set(1);
  }

  metrics::Gauge& known;
  metrics::Gauge& knownBytes;
  metrics::Gauge& offline;
  metrics::Gauge& failing;
  metrics::Counter& unauthorized;
  metrics::Gauge& storeLimit;
  std::array<metrics::Counter*, metrics::kCloseReasons> closes{};
};

UnitSeries& Series() {
  // Initialised once even if several threads arrive together, and never deleted, so that it can
  // still be used while the process exits.
  static UnitSeries* series = new UnitSeries(metrics::DefaultRegistry());
  return *series;
}

}  // namespace

// The call is made for its side effect, the registration, so that the series exist before anything
// has been counted.
void DeclareUnitMetrics() { Series(); }

void CountUnauthorized() { Series().unauthorized.Inc(); }

void SetStoreLimit(uint64_t bytes) { Series().storeLimit.Set(static_cast<int64_t>(bytes)); }

void SampleUnitMetrics(const metrics::TerminalTable* table) {
  // Comes before the null check so that the series are registered even without a table.
  UnitSeries& s = Series();
  if (table == nullptr) return;
  s.known.Set(static_cast<int64_t>(table->Known()));
  s.knownBytes.Set(static_cast<int64_t>(table->Bytes()));
  s.offline.Set(static_cast<int64_t>(table->Offline()));
  s.failing.Set(static_cast<int64_t>(table->Failing()));
  for (size_t i = 0; i < metrics::kCloseReasons; ++i) {
    // The table already holds running totals, so they are set and not added: 5 closes sampled
    // twice stay 5.
    s.closes[i]->Set(table->Closes(static_cast<metrics::CloseReason>(i)));
  }
}

}  // namespace ahu::ops
