#include <fmt/format.h>

#include <cmath>
#include <iterator>
#include <stdexcept>
#include <variant>

#include "base/metrics/metrics.h"

namespace ahu::metrics {
namespace {

enum Type { kCounter, kGauge, kHistogram };

constexpr std::string_view kTypeNames[] = {"counter", "gauge", "histogram"};

bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Label text with one more label appended (the histogram's "le").
std::string WithLabel(const Labels& labels, std::string_view name, std::string_view value) {
  Labels more = labels;
  more.emplace_back(std::string(name), std::string(value));
  return LabelText(more);
}

}  // namespace

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), buckets_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
  for (size_t i = 0; i + 1 < bounds_.size(); ++i) {
    if (!(bounds_[i] < bounds_[i + 1]))
      throw std::invalid_argument("histogram bounds not ascending");
  }
  for (size_t i = 0; i <= bounds_.size(); ++i) buckets_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(double value) {
  size_t i = 0;
  while (i < bounds_.size() && value > bounds_[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.bounds = bounds_;
  s.cumulative.resize(bounds_.size() + 1);
  uint64_t running = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative[i] = running;
  }
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

struct Registry::Family {
  std::string name;
  std::string help;
  int type;
  struct Series {
    Labels labels;
    std::variant<Counter, Gauge, Histogram> value;
    template <class M, class... A>
    Series(Labels l, std::in_place_type_t<M> t, A&&... a)
        : labels(std::move(l)), value(t, std::forward<A>(a)...) {}
  };
  std::deque<Series> series;  // a deque: references to the values stay valid
};

Registry::Registry() = default;
Registry::~Registry() = default;

Registry::Family& Registry::family(std::string_view name, std::string_view help, int type) {
  if (!ValidName(name)) throw std::invalid_argument(fmt::format("bad metric name '{}'", name));
  for (auto& f : families_) {
    if (f->name != name) continue;
    if (f->type != type) throw std::invalid_argument(fmt::format("'{}' has another type", name));
    return *f;
  }
  families_.push_back(
      std::make_unique<Family>(Family{std::string(name), std::string(help), type, {}}));
  return *families_.back();
}

Counter& Registry::NewCounter(std::string_view name, std::string_view help, Labels labels) {
  std::lock_guard lock(mutex_);
  auto& series = family(name, help, kCounter).series;
  series.emplace_back(std::move(labels), std::in_place_type<Counter>);
  return std::get<Counter>(series.back().value);
}

Gauge& Registry::NewGauge(std::string_view name, std::string_view help, Labels labels) {
  std::lock_guard lock(mutex_);
  auto& series = family(name, help, kGauge).series;
  series.emplace_back(std::move(labels), std::in_place_type<Gauge>);
  return std::get<Gauge>(series.back().value);
}

Histogram& Registry::NewHistogram(std::string_view name, std::string_view help,
                                  std::vector<double> bounds, Labels labels) {
  std::lock_guard lock(mutex_);
  auto& series = family(name, help, kHistogram).series;
  series.emplace_back(std::move(labels), std::in_place_type<Histogram>, std::move(bounds));
  return std::get<Histogram>(series.back().value);
}

void Registry::Render(std::string& out) const {
  std::lock_guard lock(mutex_);
  auto appendTo = std::back_inserter(out);
  for (const auto& f : families_) {
    fmt::format_to(appendTo, "# HELP {} {}\n# TYPE {} {}\n", f->name, EscapeHelp(f->help), f->name,
                   kTypeNames[f->type]);
    for (const auto& s : f->series) {
      if (const auto* c = std::get_if<Counter>(&s.value)) {
        fmt::format_to(appendTo, "{}{} {}\n", f->name, LabelText(s.labels), c->Value());
      } else if (const auto* g = std::get_if<Gauge>(&s.value)) {
        fmt::format_to(appendTo, "{}{} {}\n", f->name, LabelText(s.labels), g->Value());
      } else {
        const Histogram::Snapshot h = std::get<Histogram>(s.value).Read();
        for (size_t i = 0; i < h.bounds.size(); ++i) {
          fmt::format_to(appendTo, "{}_bucket{} {}\n", f->name,
                         WithLabel(s.labels, "le", ValueText(h.bounds[i])), h.cumulative[i]);
        }
        const uint64_t count = h.cumulative.back();
        fmt::format_to(appendTo, "{}_bucket{} {}\n", f->name, WithLabel(s.labels, "le", "+Inf"),
                       count);
        fmt::format_to(appendTo, "{}_sum{} {}\n", f->name, LabelText(s.labels), ValueText(h.sum));
        fmt::format_to(appendTo, "{}_count{} {}\n", f->name, LabelText(s.labels), count);
      }
    }
  }
}

Registry& DefaultRegistry() {
  static Registry* registry = new Registry;  // never destroyed: threads may update to the end
  return *registry;
}

std::string EscapeHelp(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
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
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Whole numbers within the exact range of a double print without an exponent.
  if (value == std::trunc(value) && std::fabs(value) < 9007199254740992.0) {
    return fmt::format("{}", static_cast<int64_t>(value));
  }
  return fmt::format("{}", value);
}

}  // namespace ahu::metrics
