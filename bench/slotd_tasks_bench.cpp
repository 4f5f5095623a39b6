// slotd's picking tasks against slotsim: a confirm task of 50 units is lit,
// 49 of its units are pressed on slotsim, then the last one; measured is the
// time from that last press to the task's "completed" scenario event on
// /ws/events of a running slotd. p50 and p99 over the runs, printed beside
// the poll interval, which bounds how soon the poller can see a press.
//
// Reproduce:
//   cmake --preset release && cmake --build --preset release
//       --target bench_slotd_tasks slotd slotsim
//   build/release/bench/bench_slotd_tasks [runs] [poll_interval_ms]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/slotd_bench_support.hpp"
#include "platform/json.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/slotsim_process.hpp"
#include "tests/support/ws_client.hpp"

namespace {

using slotd_bench::Clock;
constexpr int kUnits = 50;

// NextScenario reads frames until a scenario event for which `want` holds.
void NextScenario(testsupport::WsClient& ws,
                  const std::function<bool(const platform::json::Json&)>& want) {
  for (;;) {
    auto frame = ws.Receive(std::chrono::seconds(30));
    if (!frame) {
      std::fprintf(stderr, "no scenario event within 30 s\n");
      std::exit(1);
    }
    auto f = platform::json::Parse(*frame);
    if (f && f->value("type", "") == "scenario_event" && want((*f)["status"])) return;
  }
}

// WaitAllLit waits until slotsim shows every unit lit.
void WaitAllLit(const testsupport::SlotsimProcess& sim) {
  const auto end = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < end) {
    auto units = platform::json::Parse(sim.Get("/api/units"));
    int lit = 0;
    if (units)
      for (const auto& u : *units) lit += u.value("state", "") == "Activated";
    if (lit == kUnits) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::fprintf(stderr, "units not lit within 30 s\n");
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const int poll_ms = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;
  testsupport::RedisServer redis;
  testsupport::SlotsimProcess sim({.units = fmt::format("1-{}", kUnits)});
  slotd_bench::Slotd slotd(redis.URL(), sim.ModbusPort(), kUnits, poll_ms);
  testsupport::WsClient ws;
  if (!ws.Connect(slotd.Port(), "/ws/events")) {
    std::fprintf(stderr, "ws connect failed\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the hub subscribes

  std::string cmds;
  for (int u = 1; u <= kUnits; ++u)
    cmds +=
        fmt::format(R"({}{{"controller_ip":"127.0.0.1","unit":{},"number":{},"color":"Green"}})",
                    u > 1 ? "," : "", u, u);
  auto click = [&](int unit) {
    slotd_bench::Post(sim.BaseURL() + "/api/units/" + std::to_string(unit) + "/click",
                      R"({"button":"led"})");
  };

  std::vector<double> latency;
  for (int run = 0; run < runs; ++run) {
    const std::string id = fmt::format("bench-{}", run);
    slotd_bench::Call("POST", slotd.URL("/scenarios/tasks"),
                      fmt::format(R"({{"id":"{}","mode":"confirm","commands":[{}]}})", id, cmds),
                      201);
    // A press made before its unit is lit is overwritten by the lighting.
    WaitAllLit(sim);
    for (int u = 1; u < kUnits; ++u) click(u);
    NextScenario(ws, [&](const platform::json::Json& s) {
      return s.value("id", "") == id && s.value("confirmed", 0) == kUnits - 1;
    });
    const auto t0 = Clock::now();
    click(kUnits);
    NextScenario(ws, [&](const platform::json::Json& s) {
      return s.value("id", "") == id && s.value("state", "") == "completed";
    });
    latency.push_back(slotd_bench::Millis(Clock::now() - t0));
  }
  std::printf(
      "confirm task of %d units, last press on slotsim to \"completed\" on /ws/events, %d runs: "
      "p50 %.1f ms, p99 %.1f ms; poll interval %d ms\n",
      kUnits, runs, slotd_bench::Percentile(latency, 0.5), slotd_bench::Percentile(latency, 0.99),
      poll_ms);
  std::printf("reproduce: build/release/bench/bench_slotd_tasks %d %d\n", runs, poll_ms);
  return 0;
}
