#pragma once
// Counters, gauges and histograms that any thread may update (relaxed atomics: an update
// never locks and never allocates), kept in a registry that writes them in the Prometheus
// text format (version 0.0.4).
//
// Series are made once, at start-up or at first use, and live as long as the registry;
// callers keep the reference that New* returns and update it directly, so an event costs
// one atomic add. A name with labels is one family: every series of a family shares its
// help text and type, and the family is written once with all its series.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ahu::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

class Counter {
 public:
  void Inc(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

class Gauge {
 public:
  void Set(int64_t v) { value_.store(v, std::memory_order_relaxed); }
  void Add(int64_t d) { value_.fetch_add(d, std::memory_order_relaxed); }
  int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// Observations counted into buckets by upper bound (inclusive), plus their sum.
class Histogram {
 public:
  // `bounds`: finite upper bounds in ascending order; the +Inf bucket is implied.
  explicit Histogram(std::vector<double> bounds);

  void Observe(double value);

  struct Snapshot {
    std::vector<double> bounds;
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf (= count)
    double sum = 0;
  };
  // The buckets are read one by one while others may observe: the counts of one
  // snapshot may be a few observations apart, but they are cumulative and never fall.
  Snapshot Read() const;

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // per bound, then +Inf; not cumulative
  std::atomic<double> sum_{0};
};

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Each call adds one series; `name` must follow the Prometheus rules
  // ([a-zA-Z_:][a-zA-Z0-9_:]*), a counter's name ends in "_total". A name used again
  // adds a series to that family (same type; the first help text stays).
  Counter& NewCounter(std::string_view name, std::string_view help, Labels labels = {});
  Gauge& NewGauge(std::string_view name, std::string_view help, Labels labels = {});
  Histogram& NewHistogram(std::string_view name, std::string_view help, std::vector<double> bounds,
                          Labels labels = {});

  // Appends every family in the order of its first series, each with "# HELP" and
  // "# TYPE" lines, then its series in the order they were made.
  void Render(std::string& out) const;

 private:
  struct Family;
  Family& family(std::string_view name, std::string_view help, int type);

  mutable std::mutex mutex_;  // guards the lists, never the values
  std::vector<std::unique_ptr<Family>> families_;
};

// The process's registry, which the gateway's own metrics use (gateway.h).
Registry& DefaultRegistry();

// Text helpers of the exposition format, shared with the process metrics.
// `# HELP` text: backslash and line feed escaped.
std::string EscapeHelp(std::string_view text);
// A label value: backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view text);
// `{a="x",b="y"}` or nothing for no labels.
std::string LabelText(const Labels& labels);
// A sample value: integers exactly, other values in their shortest form, "+Inf", "NaN".
std::string ValueText(double value);

}  // namespace ahu::metrics
