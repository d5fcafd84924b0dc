#pragma once
// Counters, gauges and histograms that any thread may update, kept in a registry that
// writes them in the Prometheus text format (version 0.0.4). The values and the text are
// prometheus-cpp-core's (Debian's libprometheus-cpp-core); this header keeps the calls
// that the gateway makes (one call per event) and its own label order out of it.
//
// Series are made once, at start-up or at first use, and live as long as the registry;
// callers keep the reference that New* returns and update it directly, so an event costs
// no lookup. A name with labels is one family: every series of a family shares its help
// text and type, and the family is written once with all its series.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace prometheus {
class Counter;
class Gauge;
class Histogram;
class Registry;
}  // namespace prometheus

namespace ahu::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

class Counter {
 public:
  explicit Counter(prometheus::Counter& c) : c_(c) {}
  void Inc(uint64_t n = 1);
  uint64_t Value() const;
  // For a total that is kept elsewhere and copied in when the metrics are read (one
  // writer, and no Inc on the same counter); a total that went down is left as it is.
  void Set(uint64_t v);

 private:
  prometheus::Counter& c_;
};

class Gauge {
 public:
  explicit Gauge(prometheus::Gauge& g) : g_(g) {}
  void Set(int64_t v);
  void Add(int64_t d);
  int64_t Value() const;

 private:
  prometheus::Gauge& g_;
};

// Observations counted into buckets by upper bound (inclusive), plus their sum.
class Histogram {
 public:
  explicit Histogram(prometheus::Histogram& h, std::vector<double> bounds)
      : h_(h), bounds_(std::move(bounds)) {}

  void Observe(double value);

  struct Snapshot {
    std::vector<double> bounds;
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf (= count)
    double sum = 0;
  };
  Snapshot Read() const;

 private:
  prometheus::Histogram& h_;
  std::vector<double> bounds_;
};

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Each call adds one series; `name` must follow the Prometheus rules
  // ([a-zA-Z_:][a-zA-Z0-9_:]*), a counter's name ends in "_total". A name used again
  // adds a series to that family (same type; the first help text stays); the same labels
  // again give the same series. Bad names, a type change, a help text with a backslash or
  // a line feed, a label name given twice and bounds that do not ascend throw
  // std::invalid_argument.
  Counter& NewCounter(std::string_view name, std::string_view help, Labels labels = {});
  Gauge& NewGauge(std::string_view name, std::string_view help, Labels labels = {});
  Histogram& NewHistogram(std::string_view name, std::string_view help, std::vector<double> bounds,
                          Labels labels = {});

  // Appends every family, each with "# HELP" and "# TYPE" lines, then its series.
  void Render(std::string& out) const;

 private:
  struct Family {
    int type;
    void* family;  // the prometheus::Family<T> of that type
  };
  Family& family(std::string_view name, std::string_view help, int type);

  std::unique_ptr<prometheus::Registry> registry_;
  mutable std::mutex mutex_;  // guards the lists below, never the values
  std::map<std::string, Family, std::less<>> families_;
  std::deque<Counter> counters_;  // deques: references to them stay valid
  std::deque<Gauge> gauges_;
  std::deque<Histogram> histograms_;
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
