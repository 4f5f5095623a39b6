/*
 * Pins down the metrics registry through the text it exposes in the Prometheus format. The tests
 * create metrics through a Registry, update them through the references it returns, and read them
 * back with Expose, Value or Snap. Most use a registry of their own and can compare the whole
 * output; the last one uses the process-wide default and therefore only searches for fragments.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <stdexcept>
#include <thread>

#include "platform/metrics.hpp"

using namespace platform::metrics;

TEST(Metrics, FormatValue) {
  struct Case {
    double in;
    std::string out;
  };
  // Exponents start between 0.0001 and 0.00001 at the small end and between 123456 and 1e6 at the
  // large end. 1234567 keeps all seven digits. Comparing strings also lets NaN be checked, which
  // never equals itself as a number.
  for (const auto& c : std::vector<Case>{
           {0, "0"},
           {1, "1"},
           {-1, "-1"},
           {42, "42"},
           {0.005, "0.005"},
           {2.5, "2.5"},
           {0.1, "0.1"},
           {0.0001, "0.0001"},
           {0.00001, "1e-05"},
           {123456, "123456"},
           {1e6, "1e+06"},
           {1234567, "1.234567e+06"},
           {1.44266e9, "1.44266e+09"},
           {std::numeric_limits<double>::infinity(), "+Inf"},
           {-std::numeric_limits<double>::infinity(), "-Inf"},
           {std::nan(""), "NaN"},
       }) {
    EXPECT_EQ(FormatValue(c.in), c.out) << c.in;
  }
}

TEST(Metrics, CounterAndGaugeExposition) {
  Registry r;
  auto& reqs = r.NewCounterVec("api_requests_total", "Total number of API requests",
                               {"method", "path", "status"});
  // The newline and the backslash must come out escaped, or the help text would spill onto a
  // second line of the exposition.
  auto& up = r.NewGauge("device_up", "Whether the device answers.\nOne line per device \\ok");
  // The path /b is used before /a, yet /a is expected first: the output order does not follow
  // first use.
  reqs.With({"GET", "/b", "200"}).Inc();
  reqs.With({"GET", "/a", "200"}).Add(2);
  reqs.With({"GET", "/a", "200"}).Add(-5);  // ignored: counters only go up
  reqs.With({"POST", "/a\"q\"\n\\", "500"}).Inc();
  // 3 - 1 + 0.5 gives the 2.5 expected below.
  up.Set(3);
  up.Dec();
  up.Add(0.5);
  EXPECT_EQ(r.Expose(),
            "# HELP api_requests_total Total number of API requests\n"
            "# TYPE api_requests_total counter\n"
            "api_requests_total{method=\"GET\",path=\"/a\",status=\"200\"} 2\n"
            "api_requests_total{method=\"GET\",path=\"/b\",status=\"200\"} 1\n"
            "api_requests_total{method=\"POST\",path=\"/a\\\"q\\\"\\n\\\\\",status=\"500\"} 1\n"
            "# HELP device_up Whether the device answers.\\nOne line per device \\\\ok\n"
            "# TYPE device_up gauge\n"
            "device_up 2.5\n");
}

TEST(Metrics, HistogramExposition) {
  Registry r;
  // No bounds are given, so the default ones apply, 0.005 up to 10, as listed in the expected
  // text.
  auto& h = r.NewHistogramVec("api_request_duration_seconds", "Duration of API requests in seconds",
                              {"method", "path"});
  auto& get = h.With({"GET", "/lighthouses/{id}"});
  // Buckets are cumulative. 0.003 and 0.005 both fall in the first, so it starts at 2; 0.3 first
  // counts at 0.5 and makes 3; 42 is above every finite bound and only raises +Inf to 4, which
  // equals the count. The sum is 42.308.
  get.Observe(0.003);
  get.Observe(0.005);  // bounds are inclusive
  get.Observe(0.3);
  get.Observe(42);
  auto& plain = r.NewHistogram("op_seconds", "Op time.", {1, 2.5});
  // 2 lies above 1 and below 2.5, so the buckets read 0, 1, 1.
  plain.Observe(2);
  EXPECT_EQ(
      r.Expose(),
      "# HELP api_request_duration_seconds Duration of API requests in seconds\n"
      "# TYPE api_request_duration_seconds histogram\n"
      "api_request_duration_seconds_bucket{method=\"GET\",path=\"/lighthouses/{id}\",le=\"0.005\"} "
      "2\n"
      "api_request_duration_seconds_bucket{method=\"GET\",path=\"/lighthouses/{id}\",le=\"0.01\"} "
      "2\n"
      "api_request_duration_seconds_bucket{method=\"GET\",path=\"/lighthouses/{id}\",le=\"0.025\"} "
      "2\n"
      "api_request_duration_seconds_bucket{method=\"GET\",path=\"/lighthouses/{id}\",le=\"0.05\"} "
      "2\n"
      "api_request_duration_seconds_bucket{method=\"GET\",path=\"/lighthouses/{id}\",le=\"0.1\"} "
      "2\n"
      "api_request_duration_seconds_bucket{method=\"GET\",path=\"/lighthouses/{id}\",le=\"0.25\"} "
      "2\n"
      "api_request_duration_seconds_bucket{method=\"GET\",path=\"/lighthouses/{id}\",le=\"0.5\"} "
      "3\n"
      "api_request_duration_seconds_bucket{method=\"GET\",path=\"/lighthouses/{id}\",le=\"1\"} 3\n"
      "api_request_duration_seconds_bucket{method=\"GET\",path=\"/lighthouses/{id}\",le=\"2.5\"} "
      "3\n"
      "api_request_duration_seconds_bucket{method=\"GET\",path=\"/lighthouses/{id}\",le=\"5\"} 3\n"
      "api_request_duration_seconds_bucket{method=\"GET\",path=\"/lighthouses/{id}\",le=\"10\"} 3\n"
      "api_request_duration_seconds_bucket{method=\"GET\",path=\"/lighthouses/{id}\",le=\"+Inf\"} "
      "4\n"
      "api_request_duration_seconds_sum{method=\"GET\",path=\"/lighthouses/{id}\"} 42.308\n"
      "api_request_duration_seconds_count{method=\"GET\",path=\"/lighthouses/{id}\"} 4\n"
      "# HELP op_seconds Op time.\n"
      "# TYPE op_seconds histogram\n"
      "op_seconds_bucket{le=\"1\"} 0\n"
      "op_seconds_bucket{le=\"2.5\"} 1\n"
      "op_seconds_bucket{le=\"+Inf\"} 1\n"
      "op_seconds_sum 2\n"
      "op_seconds_count 1\n");
}

TEST(Metrics, RegistrationIsIdempotentAndChecked) {
  Registry r;
  auto& a = r.NewCounterVec("x_total", "X.", {"k"});
  // The help text is not part of a metric's identity: the same name, kind and labels return the
  // existing object.
  auto& b = r.NewCounterVec("x_total", "other help", {"k"});
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(&r.NewGauge("g", "G."), &r.NewGauge("g", "G."));
  // A known name with another kind or other label names is refused instead of returning a
  // mismatched object.
  EXPECT_THROW(r.NewGaugeVec("x_total", "X.", {"k"}), std::invalid_argument);
  EXPECT_THROW(r.NewCounterVec("x_total", "X.", {"other"}), std::invalid_argument);
  EXPECT_THROW(r.NewCounter("bad-name", "B."), std::invalid_argument);
  EXPECT_THROW(r.NewCounterVec("ok", "B.", {"bad label"}), std::invalid_argument);
  // The histogram writes the le label itself for its bucket bounds, so a caller may not use that
  // name.
  EXPECT_THROW(r.NewHistogramVec("h", "H.", {"le"}), std::invalid_argument);
  EXPECT_THROW(r.NewHistogram("h2", "H.", {2, 1}), std::invalid_argument);
  // The vec has one label, so two values cannot be matched to it.
  EXPECT_THROW(a.With({"v", "extra"}), std::invalid_argument);
}

TEST(Metrics, EmptyVecIsLeftOutAndDeleteRemovesSeries) {
  Registry r;
  auto& v = r.NewGaugeVec("display_online", "Display online.", {"ip"});
  // Without a series not even the HELP and TYPE lines are written.
  EXPECT_EQ(r.Expose(), "");
  Gauge& g = v.With({"127.0.10.1"});
  g.Set(1);
  v.With({"127.0.10.2"}).Set(1);
  // Delete reports whether the series existed, so repeating it returns false.
  EXPECT_TRUE(v.Delete({"127.0.10.1"}));
  EXPECT_FALSE(v.Delete({"127.0.10.1"}));
  g.Set(5);  // the reference stays usable after Delete
  // Setting the detached gauge to 5 must not bring its series back into the output.
  EXPECT_EQ(r.Expose(),
            "# HELP display_online Display online.\n"
            "# TYPE display_online gauge\n"
            "display_online{ip=\"127.0.10.2\"} 1\n");
  EXPECT_EQ(v.With({"127.0.10.1"}).Value(), 0);  // a deleted series starts afresh
}

// Eight threads update the same metrics 20000 times each, and the totals must be exact. Exact
// comparison of doubles is sound here because sums of 1 and 0.5 of this size have no rounding
// error.
TEST(Metrics, ConcurrentUpdatesAreNotLost) {
  Registry r;
  auto& c = r.NewCounterVec("hits_total", "Hits.", {"worker"});
  auto& g = r.NewGauge("level", "Level.");
  auto& h = r.NewHistogram("lat", "Lat.", {1});
  constexpr int kThreads = 8;
  constexpr int kIters = 20000;
  {
    // Leaving this block destroys the jthreads, which joins them, so the totals are read after the
    // last update.
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < kIters; ++i) {
          c.With({std::to_string(i % 4)}).Inc();
          c.With({"all"}).Add(0.5);
          g.Inc();
          // Even threads observe 0.5, inside the bound of 1; odd threads observe 2, which only
          // +Inf counts.
          h.Observe(t % 2 == 0 ? 0.5 : 2);
          if (i % 1000 == 0) (void)r.Expose();  // scrapes race with updates
        }
      });
    }
  }
  double sum = 0;
  // The 160000 increments are spread over four series. A series created twice by racing first uses
  // would lose some of them.
  for (int w = 0; w < 4; ++w) sum += c.With({std::to_string(w)}).Value();
  EXPECT_EQ(sum, kThreads * kIters);
  EXPECT_EQ(c.With({"all"}).Value(), kThreads * kIters * 0.5);
  EXPECT_EQ(g.Value(), kThreads * kIters);
  auto snap = h.Snap();
  // Half the threads give 80000 observations up to 1; the +Inf entry holds all 160000.
  EXPECT_EQ(snap.cumulative[0], kThreads / 2 * kIters);
  EXPECT_EQ(snap.cumulative[1], kThreads * kIters);
}

TEST(Metrics, DefaultRegistryHasProcessMetrics) {
  auto& r = Registry::Default();
  r.NewCounter("util_test_default_total", "A test counter.").Inc();
  const std::string text = r.Expose();
  EXPECT_NE(text.find("# TYPE util_test_default_total counter\nutil_test_default_total 1\n"),
            std::string::npos);
  // The patterns ask for nonzero open descriptors and memory, which a running process has. The
  // start time is in Unix seconds, a ten-digit number starting with 1, hence the e+09.
  for (
      const char* re : {
          R"(# HELP process_cpu_seconds_total Total user and system CPU time spent in seconds\.\n# TYPE process_cpu_seconds_total counter\nprocess_cpu_seconds_total [0-9.e+-]+\n)",
          R"(# TYPE process_open_fds gauge\nprocess_open_fds [1-9][0-9]*\n)",
          R"(# TYPE process_max_fds gauge\nprocess_max_fds [0-9.e+]+\n)",
          R"(process_virtual_memory_bytes [1-9][0-9.e+]*\n)",
          R"(process_resident_memory_bytes [1-9][0-9.e+]*\n)",
          R"(process_start_time_seconds 1\.[0-9]+e\+09\n)",
      }) {
    EXPECT_TRUE(std::regex_search(text, std::regex(re))) << re << "\n" << text;
  }
  // Registered metrics come before the process ones.
  EXPECT_LT(text.find("util_test_default_total"), text.find("process_cpu_seconds_total"));
}
