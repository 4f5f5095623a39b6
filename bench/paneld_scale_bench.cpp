// paneld at warehouse scale: 200 displays of which 100 never answer (a
// loopback listener with a full accept queue at each dead address), beside
// 100 healthy displays served by panelsim. Printed side by side with their
// goals:
//  - PUT /displays/state over all 200 as a ratio of apply_timeout (goal <= 1.1:
//    the dead displays cost one apply time-out in all, not one each);
//  - a healthy display's PUT /displays/{ip}/state latency with the 100 dead
//    ones registered, as a ratio of the same with only the 100 healthy ones
//    (goal <= 1.5);
//  - the status hub during a demo over the 100 healthy displays: frames per
//    second to one console against the rate of state changes announced in
//    Redis, and how long the last frame follows the last change once the
//    demo stops (no growing backlog: the console catches up at once).
//
// Reproduce:
//   cmake --preset release && cmake --build --preset release
//       --target bench_paneld_scale paneld panelsim
//   build/release/bench/bench_paneld_scale [requests]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/paneld_bench_support.hpp"
#include "platform/json.hpp"
#include "platform/redis.hpp"
#include "tests/support/full_backlog.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/support.hpp"
#include "tests/support/ws_client.hpp"

namespace {

using panelbench::Clock;
using panelbench::Millis;
using panelbench::Pct;

constexpr int kApplyTimeout = 2;
constexpr int kHealthy = 100;
constexpr int kDead = 100;

using panelbench::Call;
using panelbench::Entry;
using panelbench::Paneld;
using panelbench::Panelsim;

const char* kBody =
    R"({"on":true,"text_top":"Ячейка 7","text_middle":"Заказ 123456","text_bottom":"Собрать 3 шт","color":"GREEN"})";

// healthyLatency: p50 of PUT /displays/{ip}/state over n requests, round
// robin over the first ten healthy displays.
double healthyLatency(int port, const std::vector<std::string>& healthy, int n) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    auto r = Call(port, "PUT", "/displays/" + healthy[size_t(i) % 10] + "/state", kBody);
    if (!r || r->status != 200) {
      std::fprintf(stderr, "healthy PUT failed: %s\n",
                   r ? (std::to_string(r->status) + " " + r->body).c_str() : "no answer");
      std::exit(1);
    }
    ms.push_back(Millis(Clock::now() - t0));
  }
  return Pct(ms, 0.5);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 50;
  testsupport::RedisServer redis;

  std::vector<std::unique_ptr<Panelsim>> sims;
  std::vector<std::string> healthy, healthy_entries, dead_entries;
  for (int i = 0; i < kHealthy; ++i) {
    // One panelsim per display, each on a loopback address of its own.
    healthy.push_back(fmt::format("127.8.{}.{}", i / 100, i % 100 + 1));
    sims.push_back(std::make_unique<Panelsim>(healthy.back()));
    healthy_entries.push_back(Entry(healthy.back(), sims.back()->modbus));
  }
  const int dead_port = testsupport::FreePort();
  std::vector<std::unique_ptr<testsupport::FullBacklog>> dead;
  for (int i = 0; i < kDead; ++i) {
    dead.push_back(
        std::make_unique<testsupport::FullBacklog>(fmt::format("127.9.0.{}", i + 1), dead_port));
    dead_entries.push_back(Entry(dead.back()->Host(), dead_port));
  }

  // All healthy: the reference latency.
  double alone = 0;
  {
    Paneld svc(redis.URL(), healthy_entries, kApplyTimeout);
    healthyLatency(svc.port, healthy, 10);  // warm-up
    alone = healthyLatency(svc.port, healthy, n);
  }
  redis.FlushAll();

  // 100 dead listed first, then the 100 healthy.
  std::vector<std::string> all = dead_entries;
  all.insert(all.end(), healthy_entries.begin(), healthy_entries.end());
  double beside = 0;
  std::vector<double> group;
  {
    Paneld svc(redis.URL(), all, kApplyTimeout);
    healthyLatency(svc.port, healthy, 10);  // warm-up
    beside = healthyLatency(svc.port, healthy, n);
    for (int r = 0; r < 3; ++r) {
      auto t0 = Clock::now();
      auto a = Call(svc.port, "PUT", "/displays/state", kBody);
      if (!a || a->status != 200) std::exit(1);
      group.push_back(Millis(Clock::now() - t0));
    }
  }
  redis.FlushAll();

  // The hub during a demo over the healthy displays.
  double fps = 0, changes_per_s = 0, catch_up_ms = 0;
  {
    Paneld svc(redis.URL(), healthy_entries, kApplyTimeout);
    platform::redis::Client rdb(platform::redis::ParseURL(redis.URL()).value());
    auto sub =
        rdb.Subscribe(platform::Context::Background(), {"display:sync"}, {"display:applied:*"});
    if (!sub) std::exit(1);
    testsupport::WsClient console;
    if (!console.Connect(svc.port, "/ws/status")) std::exit(1);
    (void)console.Receive(std::chrono::seconds(10));  // the first snapshot
    std::atomic<bool> stop{false};
    std::atomic<int64_t> changes{0};
    Clock::time_point last_change{};
    std::thread counter([&] {
      while (!stop) {
        if ((*sub)->Receive(platform::Context::Background(), std::chrono::milliseconds(100))) {
          ++changes;
          last_change = Clock::now();
        }
      }
    });
    auto run = Call(svc.port, "POST", "/demo/run", R"({"program":"rainbow"})");
    if (!run || run->status != 201) std::exit(1);
    const std::string id = platform::json::Parse(run->body).value()["run_id"];
    const auto t0 = Clock::now();
    int64_t frames = 0;
    while (Clock::now() - t0 < std::chrono::seconds(10))
      if (console.Receive(std::chrono::milliseconds(200))) ++frames;
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    fps = double(frames) / secs;
    changes_per_s = double(changes.load()) / secs;
    (void)Call(svc.port, "DELETE", "/demo/" + id);
    // Frames keep coming while the demo clears the displays; the last one
    // follows the last change at once when nothing piles up.
    Clock::time_point last_frame{};
    while (console.Receive(std::chrono::seconds(3))) last_frame = Clock::now();
    stop = true;
    counter.join();
    catch_up_ms = Millis(last_frame - last_change);
  }

  const double ratio_group = Pct(group, 0.5) / (kApplyTimeout * 1000.0);
  std::printf("paneld, %d displays of which %d never answer, apply_timeout %d s\n",
              kHealthy + kDead, kDead, kApplyTimeout);
  std::printf("%-58s %12s %10s\n", "figure", "value", "goal");
  std::printf("%-58s %12.2f %10s\n", "PUT /displays/state time / apply_timeout", ratio_group,
              "<= 1.1");
  std::printf("%-58s %12.2f %10s\n", "healthy PUT p50 beside 100 dead / all-healthy p50",
              beside / alone, "<= 1.5");
  std::printf("%-58s %9.1f ms %10s\n", "  healthy PUT p50, all healthy", alone, "");
  std::printf("%-58s %9.1f ms %10s\n", "  healthy PUT p50, beside 100 dead", beside, "");
  std::printf("%-58s %12.1f %10s\n", "hub frames/s, one console, demo over 100 displays", fps, "");
  std::printf("%-58s %12.1f %10s\n", "state changes/s announced in Redis meanwhile", changes_per_s,
              "");
  std::printf("%-58s %9.0f ms %10s\n", "last frame after the last change (backlog)", catch_up_ms,
              "small");
  std::printf("reproduce: build/release/bench/bench_paneld_scale %d\n", n);
  return 0;
}
