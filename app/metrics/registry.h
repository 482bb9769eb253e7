// Counters, gauges and histograms, grouped in labelled families, and their
// rendering in the Prometheus text exposition format 0.0.4.
//
// Threads: any. Counting (Counter::inc, Gauge::set/add, Histogram::observe)
// is lock-free atomics on a metric the caller already holds. Finding a
// labelled child (Family::with) takes the family's own lock and allocates
// only the first time a label set is seen, so a hot path that names its
// labels as string views costs a short critical section and no allocation.
// Rendering takes each family's lock in turn; what it reads of a metric
// being counted at that moment is either side of the count.
//
// Ownership: the registry owns its families, a family its children. A
// reference to a family or child stays valid as long as the registry does
// (a child removed with Family::remove excepted).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orva::metrics {

// The content type of a render().
inline constexpr std::string_view kTextFormatType = "text/plain; version=0.0.4; charset=utf-8";

class Counter {
 public:
  void inc(uint64_t by = 1) { value_.fetch_add(by, std::memory_order_relaxed); }
  uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

class Gauge {
 public:
  void set(double value) { value_.store(value, std::memory_order_relaxed); }
  void add(double by) { value_.fetch_add(by, std::memory_order_relaxed); }
  double value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0.0};
};

// Observations counted into buckets by upper bound ("le": less than or
// equal), plus the sum of every observation. The bucket above the last
// bound (+Inf) is implicit; NaN goes there (and makes the sum NaN).
class Histogram {
 public:
  // Finite bounds in strictly increasing order; throws std::invalid_argument
  // otherwise (no bounds at all is allowed: only +Inf).
  explicit Histogram(std::vector<double> bounds);

  void observe(double value);

  const std::vector<double>& bounds() const { return bounds_; }
  struct Snapshot {
    // Cumulative counts, one per bound and the last one for +Inf; that last
    // one is the count of observations.
    std::vector<uint64_t> cumulative;
    double sum = 0.0;
  };
  Snapshot snapshot() const;

 private:
  std::vector<double> bounds_;
  // Per bucket, not cumulative: observing touches one of them only.
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;
  std::atomic<double> sum_{0.0};
};

// Observes the seconds from its construction to its destruction.
class ScopedTimer {
 public:
  explicit ScopedTimer(Histogram& histogram)
      : histogram_(histogram), start_(std::chrono::steady_clock::now()) {}
  ~ScopedTimer() {
    histogram_.observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
  }
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;

 private:
  Histogram& histogram_;
  std::chrono::steady_clock::time_point start_;
};

// One more on a gauge for its lifetime (a viewer, a connection).
class GaugeHold {
 public:
  explicit GaugeHold(Gauge& gauge) : gauge_(gauge) { gauge_.add(1.0); }
  ~GaugeHold() { gauge_.add(-1.0); }
  GaugeHold(const GaugeHold&) = delete;
  GaugeHold& operator=(const GaugeHold&) = delete;

 private:
  Gauge& gauge_;
};

// The text format's escapes: a label value escapes backslash, double quote
// and line feed; a HELP text backslash and line feed. Values are taken as
// UTF-8 as they are.
std::string escapeLabelValue(std::string_view value);
std::string escapeHelp(std::string_view help);
// A sample value as the format writes it: shortest round-trip decimal,
// "+Inf", "-Inf" or "NaN".
std::string formatValue(double value);

// What every family shares: its name, help, label names and the rendering.
class FamilyBase {
 public:
  virtual ~FamilyBase() = default;
  const std::string& name() const { return name_; }
  // Appends "# HELP", "# TYPE" and one line per sample (children in label
  // order) to `out`.
  void render(std::string& out) const;

 protected:
  FamilyBase(std::string name, std::string help, std::vector<std::string> labelNames,
             const char* type);
  // The children's sample lines; called with the family's lock held.
  virtual void renderSamples(std::string& out) const = 0;
  // `labels` is "" or `a="x",b="y"` (already escaped); `extra` one more
  // label (a histogram's le) to append, or "".
  void sampleLine(std::string& out, std::string_view suffix, std::string_view labels,
                  std::string_view extra, std::string_view value) const;
  // `a="x",b="y"` for these values, escaped.
  std::string labelText(const std::vector<std::string>& values) const;
  void checkArity(size_t values) const;

  std::string name_;
  std::string help_;
  std::vector<std::string> labelNames_;
  const char* type_;
  mutable std::mutex mutex_;
};

// Compares label value lists, owned or viewed, so a lookup needs no copy.
struct LabelsLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](std::string_view x, std::string_view y) { return x < y; });
  }
};

template <class Metric>
class Family final : public FamilyBase {
 public:
  using Make = std::function<std::unique_ptr<Metric>()>;
  Family(std::string name, std::string help, std::vector<std::string> labelNames, const char* type,
         Make make)
      : FamilyBase(std::move(name), std::move(help), std::move(labelNames), type),
        make_(std::move(make)) {}

  // The child with these label values, one per label name in their order
  // (none for a family without labels); made on first use. Throws
  // std::invalid_argument for the wrong number of values.
  Metric& with(std::span<const std::string_view> values) {
    checkArity(values.size());
    std::lock_guard lock(mutex_);
    auto found = children_.find(values);
    if (found == children_.end()) {
      found =
          children_.emplace(std::vector<std::string>(values.begin(), values.end()), make_()).first;
    }
    return *found->second;
  }
  Metric& with(std::initializer_list<std::string_view> values) {
    return with(std::span<const std::string_view>(values.begin(), values.size()));
  }

  // Drops the child with these values, if any, so it is no longer rendered
  // (a value that is not known right now). Nobody may hold a reference to it.
  void remove(std::initializer_list<std::string_view> values) {
    checkArity(values.size());
    std::lock_guard lock(mutex_);
    const std::span<const std::string_view> key(values.begin(), values.size());
    if (auto found = children_.find(key); found != children_.end()) children_.erase(found);
  }

 private:
  void renderSamples(std::string& out) const override;

  Make make_;
  std::map<std::vector<std::string>, std::unique_ptr<Metric>, LabelsLess> children_;
};

// Each kind writes its own samples (registry.cpp).
template <>
void Family<Counter>::renderSamples(std::string& out) const;
template <>
void Family<Gauge>::renderSamples(std::string& out) const;
template <>
void Family<Histogram>::renderSamples(std::string& out) const;

class Registry {
 public:
  // A new family. Throws std::invalid_argument for a name that is not a
  // metric name ([a-zA-Z_:][a-zA-Z0-9_:]*) or already taken, a label name
  // that is not one ([a-zA-Z_][a-zA-Z0-9_]*, not starting "__"), a label
  // named twice, "le" on a histogram, or bounds a Histogram refuses. A
  // family without labels has its one child from the start.
  Family<Counter>& counter(std::string name, std::string help,
                           std::vector<std::string> labelNames = {});
  Family<Gauge>& gauge(std::string name, std::string help,
                       std::vector<std::string> labelNames = {});
  Family<Histogram>& histogram(std::string name, std::string help, std::vector<double> bounds,
                               std::vector<std::string> labelNames = {});

  // Every family in the order registered, in the text format.
  std::string render() const;

 private:
  void add(std::unique_ptr<FamilyBase> family);

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<FamilyBase>> families_;
};

}  // namespace orva::metrics
