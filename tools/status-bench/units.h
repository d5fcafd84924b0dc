#pragma once
// status-bench's measures of the units the gateway knows (units.cpp):
//
//   --known-units N   the heap one remembered offline unit takes, beside the identifiers
//                     alone in a hash set (the floor), and what a scrape of the list
//                     costs at N known units: the failing ones, a page by identifier, a
//                     page of the offline ones, the whole list, beside /healthz (the floor)
//   --flood N         N strangers register identifiers of a whole receive (4,096 random
//   [--flood-mb M]    bytes), are polled once and leave, against a table bounded by M MiB
//                     (the gateway's default without it): the units kept, their bytes as
//                     the table counts them, the heap in use and the size of the saved
//                     list, beside the kept identifiers alone in a hash set (the floor)
//   --serve N         serves a status endpoint with N units (for page_bench.py) until its
//                     standard input closes; prints "listening PORT" once it listens
#include <cstddef>

namespace statusbench {

int KnownUnits(size_t units, int runs);
int Flood(size_t strangers, size_t maxMb, int runs);
int Serve(size_t units);

}  // namespace statusbench
