#pragma once
// The metrics of the terminal table and of the build, beside the gateway's own
// (metrics/gateway.h): read from the table at each scrape, so that the sessions pay
// nothing for them. No series carries a unit's identifier.
//
//   ahu_gateway_terminals_known, _offline, _failing      gauges
//   ahu_gateway_terminal_closes_total{reason}            counter, one series per reason
//   ahu_gateway_build_info{version,revision}             always 1
//   ahu_gateway_status_unauthorized_total                requests refused for credentials
//   ahu_gateway_store_limit_bytes                        the store's bound (Nimbra.StoreMaxMB)
#include <cstdint>

namespace ahu::metrics {
class TerminalTable;
}

namespace ahu::ops {

// Makes the series (in the default registry) once; every one exists from then on.
void DeclareUnitMetrics();
// Brings the series up to date from `table` (none: known units stay 0). One caller at a
// time: the status endpoint's own thread, before it writes the metrics.
void SampleUnitMetrics(const metrics::TerminalTable* table);
// A request to the status endpoint without the right credentials; any thread.
void CountUnauthorized();
// The most the on-disk store holds, as configured; 0 without a store.
void SetStoreLimit(uint64_t bytes);

}  // namespace ahu::ops
