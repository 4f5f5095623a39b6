#pragma once
// Prometheus metrics: counters, gauges and histograms, with or without
// labels, gathered in a registry that renders the text exposition format
// (version 0.0.4) for a /metrics route.
//
// Values are atomics, so updating a metric never takes a lock; a vector's
// lock is held only to find or create the child for a set of label values
// (shared for lookups, exclusive for creation). Register metrics once at
// start-up and keep the references: they stay valid for the registry's life.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform::metrics {

// Content-Type of the text that Registry::Expose returns.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

namespace detail {
template <typename T>
class Children;
}  // namespace detail

// DefaultBuckets: .005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10 (seconds).
std::vector<double> DefaultBuckets();

// FormatValue writes a sample value the way Prometheus clients do: shortest
// round-trip digits, exponent form below 1e-4 and from 1e6 on ("1e+06"),
// "+Inf", "-Inf", "NaN".
std::string FormatValue(double v);

class Counter {
 public:
  void Inc() { Add(1); }
  // Add ignores negative amounts: a counter only goes up.
  void Add(double v);
  double Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  template <typename T>
  friend class detail::Children;
  void Reset() { v_.store(0, std::memory_order_relaxed); }
  std::atomic<double> v_{0};
};

class Gauge {
 public:
  void Set(double v) { v_.store(v, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  void Add(double v);
  double Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  template <typename T>
  friend class detail::Children;
  void Reset() { v_.store(0, std::memory_order_relaxed); }
  std::atomic<double> v_{0};
};

// Histogram counts observations into buckets by upper bound (inclusive); an
// implicit +Inf bucket takes the rest, NaN included.
class Histogram {
 public:
  // Bounds must ascend; an empty list means DefaultBuckets(), a trailing +Inf
  // is dropped (it is always implied).
  explicit Histogram(std::vector<double> upper_bounds);
  void Observe(double v);

  struct Snapshot {
    std::vector<std::uint64_t> cumulative;  // one per bound, then +Inf
    double sum = 0;
  };
  Snapshot Snap() const;
  const std::vector<double>& Bounds() const { return bounds_; }

 private:
  template <typename T>
  friend class detail::Children;
  void Reset();
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // bounds_.size() + 1
  std::atomic<double> sum_{0};
};

namespace detail {

// Children holds the children of a labelled metric, ordered by label
// values. A deleted child is kept aside (not exposed) so that references
// handed out earlier never dangle; asking for the same labels again brings
// it back from zero.
template <typename T>
class Children {
 public:
  template <typename Make>
  T& Get(const std::vector<std::string>& values, Make make) {
    {
      std::shared_lock lock(mu_);
      if (auto it = live_.find(values); it != live_.end()) return *it->second;
    }
    std::unique_lock lock(mu_);
    if (auto it = live_.find(values); it != live_.end()) return *it->second;
    std::unique_ptr<T> child;
    if (auto it = retired_.find(values); it != retired_.end()) {
      child = std::move(it->second);
      retired_.erase(it);
      child->Reset();
    } else {
      child = make();
    }
    T& ref = *child;
    live_.emplace(values, std::move(child));
    return ref;
  }

  bool Delete(const std::vector<std::string>& values) {
    std::unique_lock lock(mu_);
    auto it = live_.find(values);
    if (it == live_.end()) return false;
    retired_.insert_or_assign(it->first, std::move(it->second));
    live_.erase(it);
    return true;
  }

  // ForEach visits the live children in label-value order under the shared
  // lock: f must not call back into this object.
  template <typename F>
  void ForEach(F f) const {
    std::shared_lock lock(mu_);
    for (const auto& [values, child] : live_) f(values, *child);
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<T>> live_;
  std::map<std::vector<std::string>, std::unique_ptr<T>> retired_;
};

// Family is one metric name with its help text, type and label names.
class Family {
 public:
  Family(std::string name, std::string help, std::vector<std::string> label_names);
  virtual ~Family() = default;
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& Help() const { return help_; }
  const std::vector<std::string>& LabelNames() const { return label_names_; }
  virtual std::string_view Type() const = 0;
  // WriteSamples appends the sample lines (no HELP/TYPE); returns false when
  // the family has no series, so that it is left out entirely.
  virtual bool WriteSamples(std::string& out) const = 0;

 protected:
  // CheckArity throws std::invalid_argument when the count of label values
  // differs from the count of label names (a programming error).
  void CheckArity(const std::vector<std::string>& values) const;

 private:
  std::string name_;
  std::string help_;
  std::vector<std::string> label_names_;
};

}  // namespace detail

class CounterVec : public detail::Family {
 public:
  using Family::Family;
  Counter& With(const std::vector<std::string>& label_values);
  bool Delete(const std::vector<std::string>& label_values);
  std::string_view Type() const override { return "counter"; }
  bool WriteSamples(std::string& out) const override;

 private:
  detail::Children<Counter> children_;
};

class GaugeVec : public detail::Family {
 public:
  using Family::Family;
  Gauge& With(const std::vector<std::string>& label_values);
  bool Delete(const std::vector<std::string>& label_values);
  std::string_view Type() const override { return "gauge"; }
  bool WriteSamples(std::string& out) const override;

 private:
  detail::Children<Gauge> children_;
};

class HistogramVec : public detail::Family {
 public:
  HistogramVec(std::string name, std::string help, std::vector<std::string> label_names,
               std::vector<double> buckets);
  Histogram& With(const std::vector<std::string>& label_values);
  bool Delete(const std::vector<std::string>& label_values);
  std::string_view Type() const override { return "histogram"; }
  bool WriteSamples(std::string& out) const override;

 private:
  std::vector<double> buckets_;
  detail::Children<Histogram> children_;
};

// Registry owns its metrics and renders them in registration order, the
// series of one metric sorted by label values. Registering a name again
// returns the metric already registered under it; a different kind or
// different label names under the same name throw std::invalid_argument, as
// do invalid metric or label names.
class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Default is the process-wide registry; it also exposes the process_*
  // metrics (CPU time, file descriptors, memory, start time).
  static Registry& Default();

  CounterVec& NewCounterVec(std::string name, std::string help,
                            std::vector<std::string> label_names);
  GaugeVec& NewGaugeVec(std::string name, std::string help, std::vector<std::string> label_names);
  HistogramVec& NewHistogramVec(std::string name, std::string help,
                                std::vector<std::string> label_names,
                                std::vector<double> buckets = DefaultBuckets());
  Counter& NewCounter(std::string name, std::string help);
  Gauge& NewGauge(std::string name, std::string help);
  Histogram& NewHistogram(std::string name, std::string help,
                          std::vector<double> buckets = DefaultBuckets());

  // EnableProcessMetrics adds the process_* metrics, read from /proc at each
  // Expose, after the registered ones.
  void EnableProcessMetrics();

  std::string Expose() const;

 private:
  template <typename V, typename... Extra>
  V& Register(std::string name, std::string help, std::vector<std::string> label_names,
              Extra&&... extra);

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<detail::Family>> families_;
  bool process_metrics_ = false;
};

}  // namespace platform::metrics
