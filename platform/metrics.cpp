/*
 * Keeps counters, gauges and histograms in named families and renders them as Prometheus text. A
 * registry owns the families, and a family owns one child for a set of label values. Updates on a
 * child use relaxed atomics and do not take the registry lock, which guards registration and
 * exposition. Bad names, label counts and bucket lists are reported by throwing
 * std::invalid_argument. Exposition asks each family for its samples and, when enabled, adds
 * figures about the process read from /proc.
 */
#include "platform/metrics.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace platform::metrics {

// CheckBuckets falls back to these bounds when a histogram is given none.
std::vector<double> DefaultBuckets() { return {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10}; }

// The number is first written in scientific form just to learn its decimal exponent, which then
// decides the final notation.
std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = sci.find('e');
  int exp = 0;
  // from_chars does not accept a plus sign, so it is stepped over: "1e+06" yields 6.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  // Plain decimals for the everyday range, exponent form outside it, as
  // scrapers and people are used to reading them.
  if (v != 0 && (exp < -4 || exp >= 6)) return std::string(sci);
  // 250000 has exponent 5 and prints in full, while 1000000 prints as 1e+06; 0.0001 stays decimal
  // and 0.00001 becomes 1e-05.
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

namespace {

void AtomicAdd(std::atomic<double>& a, double v) {
  double cur = a.load(std::memory_order_relaxed);
  // A failed exchange loads the current value into cur, so the retry adds to the fresh total and
  // no update is lost. The comparison is on the bits, so a NaN total does not loop forever.
  while (!a.compare_exchange_weak(cur, cur + v, std::memory_order_relaxed)) {
  }
}

bool ValidName(std::string_view s, bool allow_colon) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Colons are allowed in metric names but not in label names, and a digit may not come first.
    // Bytes outside ASCII fail.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                    (allow_colon && c == ':') || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

void AppendHelp(std::string& out, std::string_view s) {
  for (char c : s) {
    // A raw newline would end the HELP line early. Quotes stay as they are because help text is
    // not quoted.
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
}

void AppendLabelValue(std::string& out, std::string_view s) {
  for (char c : s) {
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '"') {
      out.append("\\\"");
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
}

// AppendSeries writes `name{a="x",b="y",le="0.5"} value\n`; the braces are
// left out when there are no labels at all.
void AppendSeries(std::string& out, std::string_view name, const std::vector<std::string>& names,
                  const std::vector<std::string>& values, std::string_view le, double value) {
  out.append(name);
  if (!names.empty() || !le.empty()) {
    out.push_back('{');
    for (size_t i = 0; i < names.size(); ++i) {
      if (i > 0) out.push_back(',');
      out.append(names[i]).append("=\"");
      // Values are matched to names by position, which relies on CheckArity having run when the
      // child was requested.
      AppendLabelValue(out, values[i]);
      out.push_back('"');
    }
    // An empty le means the sample is not a histogram bucket and gets no such label.
    if (!le.empty()) {
      if (!names.empty()) out.push_back(',');
      out.append("le=\"").append(le).push_back('"');
    }
    out.push_back('}');
  }
  out.push_back(' ');
  out.append(FormatValue(value));
  out.push_back('\n');
}

void AppendHeader(std::string& out, std::string_view name, std::string_view help,
                  std::string_view type) {
  out.append("# HELP ").append(name).push_back(' ');
  AppendHelp(out, help);
  out.append("\n# TYPE ").append(name).push_back(' ');
  out.append(type).push_back('\n');
}

std::vector<double> CheckBuckets(std::vector<double> b) {
  if (b.empty()) b = DefaultBuckets();
  // The +Inf bucket is implied by the extra counter slot, so a caller's explicit one is dropped:
  // {1, 5, +Inf} becomes {1, 5} with three counters.
  if (std::isinf(b.back()) && b.back() > 0) b.pop_back();
  for (size_t i = 0; i < b.size(); ++i) {
    // The negated comparison also refuses equal neighbours. NaN needs its own test because a first
    // element has no neighbour to be compared with.
    if (std::isnan(b[i]) || (i > 0 && !(b[i - 1] < b[i]))) {
      throw std::invalid_argument("histogram buckets must be in increasing order");
    }
  }
  return b;
}

}  // namespace

void Counter::Add(double v) {
  // Zero, negative and NaN amounts are ignored, so the total cannot go down.
  if (v > 0) AtomicAdd(v_, v);
}

// No sign check here: a negative amount lowers the gauge.
void Gauge::Add(double v) { AtomicAdd(v_, v); }

// The array is sized from the checked bounds, so bounds_ has to be declared before counts_. The
// counters start at zero, and the extra one takes values above the last bound.
Histogram::Histogram(std::vector<double> upper_bounds)
    : bounds_(CheckBuckets(std::move(upper_bounds))),
      counts_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds_.size() + 1)) {}

void Histogram::Observe(double v) {
  size_t i = bounds_.size();  // +Inf, also for NaN
  if (!std::isnan(v)) {
    // Finds the first bound not below v, so bounds are inclusive: with {1, 5}, the value 1 goes to
    // slot 0, 3 to slot 1 and 7 to slot 2.
    i = static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  }
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  // Count and sum are separate atomics, so a concurrent reader may see one updated before the
  // other. A NaN observation turns the sum into NaN.
  AtomicAdd(sum_, v);
}

Histogram::Snapshot Histogram::Snap() const {
  Snapshot s;
  s.cumulative.resize(bounds_.size() + 1);
  std::uint64_t acc = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    // Slots hold separate counts and are summed here: 2, 1, 4 becomes 2, 3, 7. The last entry is
    // therefore the number of observations, and the sequence cannot decrease even while others are
    // observing.
    acc += counts_[i].load(std::memory_order_relaxed);
    s.cumulative[i] = acc;
  }
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

void Histogram::Reset() {
  // Slots are cleared one by one, so an observation made meanwhile may survive in part.
  for (size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
  sum_.store(0, std::memory_order_relaxed);
}

namespace detail {

Family::Family(std::string name, std::string help, std::vector<std::string> label_names)
    : name_(std::move(name)), help_(std::move(help)), label_names_(std::move(label_names)) {}

void Family::CheckArity(const std::vector<std::string>& values) const {
  if (values.size() != label_names_.size()) {
    throw std::invalid_argument(name_ + ": expected " + std::to_string(label_names_.size()) +
                                " label values, got " + std::to_string(values.size()));
  }
}

}  // namespace detail

Counter& CounterVec::With(const std::vector<std::string>& label_values) {
  // Checked before the child is looked up, because AppendSeries later indexes the values by label
  // name.
  CheckArity(label_values);
  return children_.Get(label_values, [] { return std::make_unique<Counter>(); });
}

bool CounterVec::Delete(const std::vector<std::string>& label_values) {
  return children_.Delete(label_values);
}

bool CounterVec::WriteSamples(std::string& out) const {
  bool any = false;
  children_.ForEach([&](const std::vector<std::string>& values, const Counter& c) {
    AppendSeries(out, Name(), LabelNames(), values, {}, c.Value());
    any = true;
  });
  // Tells Expose whether there was any child; a family without one gets no header either.
  return any;
}

Gauge& GaugeVec::With(const std::vector<std::string>& label_values) {
  CheckArity(label_values);
  return children_.Get(label_values, [] { return std::make_unique<Gauge>(); });
}

bool GaugeVec::Delete(const std::vector<std::string>& label_values) {
  return children_.Delete(label_values);
}

bool GaugeVec::WriteSamples(std::string& out) const {
  bool any = false;
  children_.ForEach([&](const std::vector<std::string>& values, const Gauge& g) {
    AppendSeries(out, Name(), LabelNames(), values, {}, g.Value());
    any = true;
  });
  return any;
}

// Buckets are checked at construction, so a bad list fails when the metric is registered and not
// at its first use.
HistogramVec::HistogramVec(std::string name, std::string help, std::vector<std::string> label_names,
                           std::vector<double> buckets)
    : Family(std::move(name), std::move(help), std::move(label_names)),
      buckets_(CheckBuckets(std::move(buckets))) {
  for (const auto& l : LabelNames()) {
    // WriteSamples adds its own le label to the bucket series, and a second one would make the
    // series ambiguous.
    if (l == "le") throw std::invalid_argument(Name() + ": label name \"le\" is reserved");
  }
}

Histogram& HistogramVec::With(const std::vector<std::string>& label_values) {
  CheckArity(label_values);
  // A new child gets its own copy of the family's bounds.
  return children_.Get(label_values, [this] { return std::make_unique<Histogram>(buckets_); });
}

bool HistogramVec::Delete(const std::vector<std::string>& label_values) {
  return children_.Delete(label_values);
}

bool HistogramVec::WriteSamples(std::string& out) const {
  bool any = false;
  const std::string bucket = Name() + "_bucket";
  const std::string sum = Name() + "_sum";
  const std::string count = Name() + "_count";
  std::vector<std::string> les;
  // The bound labels are formatted once, before the walk over the children.
  for (double b : buckets_) les.push_back(FormatValue(b));
  les.emplace_back("+Inf");
  children_.ForEach([&](const std::vector<std::string>& values, const Histogram& h) {
    // Buckets, sum and count are written from one snapshot, so the count matches the bucket totals
    // even if observations arrive during the writing.
    const auto snap = h.Snap();
    for (size_t i = 0; i < les.size(); ++i) {
      AppendSeries(out, bucket, LabelNames(), values, les[i],
                   static_cast<double>(snap.cumulative[i]));
    }
    AppendSeries(out, sum, LabelNames(), values, {}, snap.sum);
    AppendSeries(out, count, LabelNames(), values, {}, static_cast<double>(snap.cumulative.back()));
    any = true;
  });
  return any;
}

// ---- Registry ----

Registry::Registry() = default;
Registry::~Registry() = default;

Registry& Registry::Default() {
  static Registry* r = [] {
    auto* reg = new Registry();  // never destroyed: metrics may be touched during exit
    // Only this registry switches process metrics on by itself; others need the call.
    reg->EnableProcessMetrics();
    return reg;
  }();
  return *r;
}

// Registering is repeatable: a second call with the same name, type and label names returns the
// existing family, and its help text and extra arguments are ignored. A different type or
// different labels throw.
template <typename V, typename... Extra>
V& Registry::Register(std::string name, std::string help, std::vector<std::string> label_names,
                      Extra&&... extra) {
  if (!ValidName(name, true)) throw std::invalid_argument("invalid metric name: " + name);
  for (const auto& l : label_names) {
    // Label names starting with two underscores are refused, as Prometheus reserves them for
    // internal use.
    if (!ValidName(l, false) || l.starts_with("__")) {
      throw std::invalid_argument(name + ": invalid label name: " + l);
    }
  }
  // One lock spans the search and the insertion, so two threads cannot both add the same name.
  std::lock_guard lock(mu_);
  for (const auto& f : families_) {
    if (f->Name() != name) continue;
    auto* same = dynamic_cast<V*>(f.get());
    if (same == nullptr) {
      throw std::invalid_argument(name + ": already registered as a " + std::string(f->Type()));
    }
    // The order counts too, since values are matched by position: {"a", "b"} and {"b", "a"}
    // conflict.
    if (same->LabelNames() != label_names) {
      throw std::invalid_argument(name + ": already registered with other label names");
    }
    return *same;
  }
  // The constructor may throw, and it runs before the list is touched, so a failed registration
  // leaves the registry unchanged.
  auto v = std::make_unique<V>(std::move(name), std::move(help), std::move(label_names),
                               std::forward<Extra>(extra)...);
  // The list holds pointers, so this reference stays valid when the list grows.
  V& ref = *v;
  families_.push_back(std::move(v));
  return ref;
}

CounterVec& Registry::NewCounterVec(std::string name, std::string help,
                                    std::vector<std::string> label_names) {
  return Register<CounterVec>(std::move(name), std::move(help), std::move(label_names));
}

GaugeVec& Registry::NewGaugeVec(std::string name, std::string help,
                                std::vector<std::string> label_names) {
  return Register<GaugeVec>(std::move(name), std::move(help), std::move(label_names));
}

HistogramVec& Registry::NewHistogramVec(std::string name, std::string help,
                                        std::vector<std::string> label_names,
                                        std::vector<double> buckets) {
  return Register<HistogramVec>(std::move(name), std::move(help), std::move(label_names),
                                std::move(buckets));
}

Counter& Registry::NewCounter(std::string name, std::string help) {
  // A metric without labels is a family with no label names and the child for the empty value
  // list, so it passes the same name and duplicate checks.
  return NewCounterVec(std::move(name), std::move(help), {}).With({});
}

Gauge& Registry::NewGauge(std::string name, std::string help) {
  return NewGaugeVec(std::move(name), std::move(help), {}).With({});
}

Histogram& Registry::NewHistogram(std::string name, std::string help, std::vector<double> buckets) {
  return NewHistogramVec(std::move(name), std::move(help), {}, std::move(buckets)).With({});
}

void Registry::EnableProcessMetrics() {
  std::lock_guard lock(mu_);
  process_metrics_ = true;
}

namespace {

// ProcessStats reads what the process_* metrics need from /proc; a value
// that cannot be read is left out rather than reported as zero.
struct ProcessStats {
  // Covers the CPU, start time and memory figures, which come from one file and are reported
  // together or not at all.
  bool have_stat = false;
  double cpu_seconds = 0;
  double start_time = 0;
  double virtual_bytes = 0;
  double resident_bytes = 0;
  bool have_fds = false;
  double open_fds = 0;
  double max_fds = 0;
};

double BootTime() {
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line)) {
    // Skips the six characters of "btime " and reads the boot time in seconds since the epoch.
    if (line.starts_with("btime ")) return std::strtod(line.c_str() + 6, nullptr);
  }
  return 0;
}

ProcessStats ReadProcessStats() {
  ProcessStats s;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and parentheses: fields start after the
  // last ')'.
  if (auto p = text.rfind(')'); p != std::string::npos && ticks > 0) {
    std::istringstream fields(text.substr(p + 1));
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(std::move(w));
    // f[0] is field 3 (state); utime 14, stime 15, starttime 22, vsize 23, rss 24.
    if (f.size() >= 22) {
      // Takes the field number as documented for /proc, counted from 1: field 14 is f[11]. The
      // highest one used, 24, is f[21], hence the minimum of 22 entries.
      auto num = [&](int field) {
        return std::strtod(f[static_cast<size_t>(field - 3)].c_str(), nullptr);
      };
      s.cpu_seconds = (num(14) + num(15)) / ticks;
      // The kernel gives the start as clock ticks after boot, so it is converted to seconds and
      // added to the boot time.
      s.start_time = BootTime() + num(22) / ticks;
      s.virtual_bytes = num(23);
      // Resident size is counted in pages, unlike the virtual size, which is already in bytes.
      s.resident_bytes = num(24) * page;
      s.have_stat = true;
    }
  }
  std::error_code ec;
  size_t n = 0;
  // The error_code overloads report failure in ec and do not throw; an error part way ends the
  // count and, through the test below, drops both descriptor figures.
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  rlimit lim{};
  if (!ec && getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    s.open_fds = static_cast<double>(n);
    // An unlimited setting becomes infinity, which FormatValue prints as +Inf.
    s.max_fds = lim.rlim_cur == RLIM_INFINITY ? std::numeric_limits<double>::infinity()
                                              : static_cast<double>(lim.rlim_cur);
    s.have_fds = true;
  }
  return s;
}

void AppendProcessMetrics(std::string& out) {
  const ProcessStats s = ReadProcessStats();
  auto one = [&](std::string_view name, std::string_view help, std::string_view type, double v) {
    AppendHeader(out, name, help, type);
    AppendSeries(out, name, {}, {}, {}, v);
  };
  if (s.have_stat) {
    one("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", "counter",
        s.cpu_seconds);
  }
  if (s.have_fds) {
    one("process_max_fds", "Maximum number of open file descriptors.", "gauge", s.max_fds);
    one("process_open_fds", "Number of open file descriptors.", "gauge", s.open_fds);
  }
  // have_stat is tested a second time so that the metrics come out in alphabetical order.
  if (s.have_stat) {
    one("process_resident_memory_bytes", "Resident memory size in bytes.", "gauge",
        s.resident_bytes);
    one("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
        "gauge", s.start_time);
    one("process_virtual_memory_bytes", "Virtual memory size in bytes.", "gauge", s.virtual_bytes);
  }
}

}  // namespace

std::string Registry::Expose() const {
  std::string out;
  // Held until the text is complete, so registration waits for a scrape while updates to existing
  // metrics carry on.
  std::lock_guard lock(mu_);
  std::string samples;
  for (const auto& f : families_) {
    samples.clear();
    // Samples go to a separate buffer because the header must come first, yet is wanted only if
    // the family has any.
    if (!f->WriteSamples(samples)) continue;
    AppendHeader(out, f->Name(), f->Help(), f->Type());
    out.append(samples);
  }
  if (process_metrics_) AppendProcessMetrics(out);
  return out;
}

}  // namespace platform::metrics
