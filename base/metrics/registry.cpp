/*
 * Wraps prometheus-cpp metrics in the module's own counters, gauges and histograms, and formats
 * metric text. Creating a metric takes the registry's mutex, finds or makes the family of that
 * name, adds a member with the given labels and returns a wrapper the registry keeps. Updates then
 * go from the wrapper straight to the library's metric, without that mutex. The escaping and
 * formatting functions at the end are independent of the registry.
 */
#include <fmt/format.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include "base/metrics/metrics.h"

namespace ahu::metrics {
namespace {

// Kept with each family to tell which prometheus::Family<T> its untyped pointer stands for; the
// casts below depend on it.
enum Type { kCounter, kGauge, kHistogram };

prometheus::Labels MapOf(const Labels& labels) {
  prometheus::Labels out;
  for (const auto& [name, value] : labels) out[name] = value;
  // The map folds repeated names, so {a=1, a=2} leaves one entry for two labels and is refused.
  if (out.size() != labels.size()) throw std::invalid_argument("a label given twice");
  return out;
}

}  // namespace

void Counter::Inc(uint64_t n) { c_.Increment(static_cast<double>(n)); }
// The library counts in a double, so whole numbers are exact only up to 2^53.
uint64_t Counter::Value() const { return static_cast<uint64_t>(c_.Value()); }
// Raises the counter to v by adding the difference, since a counter may not fall: at 7, Set(10)
// adds 3 and Set(4) does nothing.
void Counter::Set(uint64_t v) {
  const uint64_t now = Value();
  if (v > now) c_.Increment(static_cast<double>(v - now));
}

void Gauge::Set(int64_t v) { g_.Set(static_cast<double>(v)); }
void Gauge::Add(int64_t d) { g_.Increment(static_cast<double>(d)); }
int64_t Gauge::Value() const { return static_cast<int64_t>(g_.Value()); }

void Histogram::Observe(double value) { h_.Observe(value); }

Histogram::Snapshot Histogram::Read() const {
  const prometheus::ClientMetric m = h_.Collect();
  Snapshot s;
  s.bounds = bounds_;
  // The library adds a last bucket up to +Inf, so there is one count more than bounds: bounds {1,
  // 5} with 0.5, 3 and 9 observed give 1, 2, 3.
  for (const auto& b : m.histogram.bucket) s.cumulative.push_back(b.cumulative_count);
  s.sum = m.histogram.sample_sum;
  return s;
}

Registry::Registry() : registry_(std::make_unique<prometheus::Registry>()) {}
Registry::~Registry() = default;

// Call with mutex_ held. The help text of the first call stays; a later call for the same name and
// type gets the existing family, whatever its help.
Registry::Family& Registry::family(std::string_view name, std::string_view help, int type) {
  if (auto it = families_.find(name); it != families_.end()) {
    if (it->second.type != type) {
      throw std::invalid_argument(fmt::format("'{}' has another type", name));
    }
    return it->second;
  }
  // prometheus-cpp 1.0.1 writes the help text unescaped; it checks the name and throws
  // std::invalid_argument for a bad one.
  if (help.find_first_of("\\\n") != std::string_view::npos) {
    throw std::invalid_argument(fmt::format("help of '{}' has a backslash or a line feed", name));
  }
  void* made = nullptr;
  const std::string n(name), h(help);
  if (type == kCounter) made = &prometheus::BuildCounter().Name(n).Help(h).Register(*registry_);
  if (type == kGauge) made = &prometheus::BuildGauge().Name(n).Help(h).Register(*registry_);
  if (type == kHistogram) {
    made = &prometheus::BuildHistogram().Name(n).Help(h).Register(*registry_);
  }
  // Recorded only after Register has succeeded, so a name it refuses leaves no entry here. The
  // library's registry owns the family; this is a plain pointer to it.
  return families_.emplace(n, Family{type, made}).first->second;
}

Counter& Registry::NewCounter(std::string_view name, std::string_view help, Labels labels) {
  std::lock_guard lock(mutex_);
  auto* f =
      static_cast<prometheus::Family<prometheus::Counter>*>(family(name, help, kCounter).family);
  // For labels already in the family the library returns the existing metric, so both wrappers
  // then update one value.
  return counters_.emplace_back(f->Add(MapOf(labels)));
}

Gauge& Registry::NewGauge(std::string_view name, std::string_view help, Labels labels) {
  std::lock_guard lock(mutex_);
  auto* f = static_cast<prometheus::Family<prometheus::Gauge>*>(family(name, help, kGauge).family);
  return gauges_.emplace_back(f->Add(MapOf(labels)));
}

Histogram& Registry::NewHistogram(std::string_view name, std::string_view help,
                                  std::vector<double> bounds, Labels labels) {
  for (size_t i = 0; i + 1 < bounds.size(); ++i) {
    // Written as a negated "less than" so that a NaN beside another bound is refused too, as are
    // equal bounds.
    if (!(bounds[i] < bounds[i + 1])) throw std::invalid_argument("histogram bounds not ascending");
  }
  std::lock_guard lock(mutex_);
  auto* f = static_cast<prometheus::Family<prometheus::Histogram>*>(
      family(name, help, kHistogram).family);
  auto& h = f->Add(MapOf(labels), prometheus::Histogram::BucketBoundaries(bounds));
  // Moved only now, because the line before still copies the bounds for the library.
  return histograms_.emplace_back(h, std::move(bounds));
}

void Registry::Render(std::string& out) const {
  std::ostringstream text;
  prometheus::TextSerializer().Serialize(text, registry_->Collect());
  out += text.str();
}

Registry& DefaultRegistry() {
  static Registry* registry = new Registry;  // never destroyed: threads may update to the end
  return *registry;
}

std::string EscapeHelp(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Backslashes are escaped too, so that a literal backslash followed by "n" stays distinct from
    // an escaped line feed.
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string EscapeLabelValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string LabelText(const Labels& labels) {
  // Without labels there are no braces either. Otherwise {a, x} and {b, y} give {a="x",b="y"};
  // names are written as they are, only values are escaped.
  if (labels.empty()) return {};
  std::string out = "{";
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += ',';
    out += labels[i].first;
    out += "=\"";
    out += EscapeLabelValue(labels[i].second);
    out += '"';
  }
  out += '}';
  return out;
}

std::string ValueText(double value) {
  // NaN and the infinities are spelled as the Prometheus text format has them; fmt would write
  // "nan" and "inf".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Whole numbers within the exact range of a double print without an exponent.
  if (value == std::trunc(value) && std::fabs(value) < 9007199254740992.0) {
    return fmt::format("{}", static_cast<int64_t>(value));
  }
  // fmt gives the shortest digits that read back as the same double, so 0.1 stays "0.1"; an
  // exponent may appear for very large or small values.
  return fmt::format("{}", value);
}

}  // namespace ahu::metrics
