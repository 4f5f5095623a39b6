// The diagnostic programs: they load the controller apply path, measure it
// and record their figures in the demo's status and in the log.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "slotd/src/scenario/demo_programs.hpp"

namespace slotd::scenario::demo {

namespace log = platform::log;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool NeedControllerHook(DemoRun& r, std::string_view name) {
  if (r.CanApplyController()) return true;
  log::Warn(fmt::format("{}: applyCtrlFn not set", name));
  return false;
}

}  // namespace

void StressApply(DemoRun& r) {
  if (!NeedControllerHook(r, "demoStressApply")) return;
  constexpr auto kRun = 10s;
  std::vector<ApplyUnitDesc> frame;
  for (int64_t u : r.Units()) frame.push_back(Lit(u, u, "Green"));
  std::vector<double> took;
  int64_t errors = 0;
  const auto end = Clock::now() + kRun;
  for (int64_t req = 0; Clock::now() < end && !r.Stopped(); ++req) {
    for (auto& d : frame) d.color = req % 2 == 0 ? "Green" : "Blue";
    const auto t0 = Clock::now();
    if (!r.ApplyController(r.IP(), frame)) ++errors;
    took.push_back(Millis(Clock::now() - t0));
  }
  std::sort(took.begin(), took.end());
  const int64_t requests = int64_t(took.size());
  const double rps = double(requests) / 10;
  const double p50 = Percentile(took, 50), p95 = Percentile(took, 95), p99 = Percentile(took, 99);
  log::Info("stress_apply: done", {{"ip", r.IP()},
                                   {"requests", requests},
                                   {"errors", errors},
                                   {"rps", rps},
                                   {"p50_ms", p50},
                                   {"p95_ms", p95},
                                   {"p99_ms", p99}});
  r.Record("requests", requests);
  r.Record("errors", errors);
  r.Record("rps", int64_t(rps));
  r.Record("p50_ms", int64_t(p50));
  r.Record("p95_ms", int64_t(p95));
  r.Record("p99_ms", int64_t(p99));
}

void OutOfOrderTest(DemoRun& r) {
  if (!NeedControllerHook(r, "demoOutOfOrderTest")) return;
  constexpr int kSent = 100;
  // Every apply takes its sequence from the hook at its call, after this
  // moment, so the highest one stored must be at least max_sent.
  const int64_t max_sent = NowNanos() + kSent - 1;
  const int64_t first = r.Units().front();
  std::atomic<int64_t> ok{0};
  {
    std::vector<std::jthread> senders;
    senders.reserve(kSent);
    for (int j = 0; j < kSent; ++j)
      senders.emplace_back([&r, &ok, first, j] {
        if (r.ApplyController(r.IP(), {Lit(first, j + 1, "Blue")})) ++ok;
      });
  }
  std::this_thread::sleep_for(100ms);
  const int64_t applied = r.AppliedSequence(r.IP());
  const bool pass = applied >= max_sent;
  log::Info("out_of_order_test: done", {{"ip", r.IP()},
                                        {"sent", int64_t(kSent)},
                                        {"ok", ok.load()},
                                        {"max_sent", max_sent},
                                        {"applied", applied},
                                        {"pass", pass}});
  r.Record("sent", kSent);
  r.Record("ok", ok.load());
  r.Record("pass", pass ? 1 : 0);
}

void MultiControllerBurst(DemoRun& r) {
  if (!NeedControllerHook(r, "demoMultiControllerBurst")) return;
  struct Result {
    std::string ip;
    int64_t written = 0;
    double latency_ms = 0;
    std::string err;
  };
  const auto controllers = r.Controllers();
  std::mutex mu;
  std::vector<Result> results;
  results.reserve(controllers.size());
  const auto start = Clock::now();
  {
    std::vector<std::jthread> bursts;
    for (const auto& c : controllers)
      bursts.emplace_back([&r, &mu, &results, &c] {
        std::vector<ApplyUnitDesc> frame;
        for (int64_t u : c.units) frame.push_back(Lit(u, u, "Cyan"));
        const auto t0 = Clock::now();
        auto w = r.ApplyController(c.ip, frame);
        Result res{c.ip, w ? *w : 0, Millis(Clock::now() - t0), w ? "" : w.error().Message()};
        std::lock_guard lock(mu);
        results.push_back(std::move(res));
      });
  }
  const double total_ms = Millis(Clock::now() - start);
  int64_t total_written = 0, errors = 0;
  for (const auto& res : results) {
    log::Info("multi_controller_burst: ctrl", {{"ip", res.ip},
                                               {"written", res.written},
                                               {"latency_ms", res.latency_ms},
                                               {"err", res.err}});
    total_written += res.written;
    if (!res.err.empty()) ++errors;
  }
  log::Info("multi_controller_burst: done", {{"controllers", int64_t(controllers.size())},
                                             {"total_ms", total_ms},
                                             {"total_written", total_written},
                                             {"errors", errors}});
  r.Record("controllers", int64_t(controllers.size()));
  r.Record("total_ms", int64_t(total_ms));
  r.Record("total_written", total_written);
  r.Record("errors", errors);
  r.Wait(500ms);
  for (const auto& c : controllers) (void)r.ApplyController(c.ip, DarkFrame(c.units));
}

}  // namespace slotd::scenario::demo
