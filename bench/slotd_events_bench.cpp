// The event side of slotd against slotsim:
//  1. one full poll cycle of 240 units on one controller (through the bus
//     scheduler, Redis store and comparison included) beside 240 direct
//     Modbus reads of the same units, in the same run (goal: at most 1.2x);
//  2. press-to-event latency: from a press made on slotsim to the frame on
//     /ws/events of a running slotd, p50 and p99, printed beside the poll
//     interval (goal: p99 at most the interval plus 5 ms).
//
// Reproduce:
//   cmake --preset release && cmake --build --preset release
//       --target bench_slotd_events slotd slotsim
//   build/release/bench/bench_slotd_events [rounds] [presses]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/slotd_bench_support.hpp"
#include "platform/log.hpp"
#include "platform/modbus_client.hpp"
#include "platform/task_group.hpp"
#include "slotd/src/app/build.hpp"
#include "slotd/src/app/deps.hpp"
#include "slotd/src/app/event_wiring.hpp"
#include "slotd/src/events/poller.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/slotsim_process.hpp"
#include "tests/support/support.hpp"
#include "tests/support/ws_client.hpp"

namespace {

using slotd_bench::Clock;
using slotd_bench::Millis;
using slotd_bench::Percentile;
using slotd_bench::Post;
constexpr int kUnits = 240;
constexpr int kPollMs = 50;

void PollCycle(const testsupport::RedisServer& redis, int rounds) {
  testsupport::SlotsimProcess sim({.units = "1-240"});
  slotd::config::Config cfg;
  cfg.redis_url = redis.URL();
  slotd::config::Controller c;
  c.ip = "127.0.0.1";
  c.port = sim.ModbusPort();
  c.start_id = 1;
  c.end_id = kUnits;
  c.device_type = "2Sub_4Count";
  cfg.controllers.push_back(c);
  cfg.ComputeDurations();
  auto deps = std::move(*slotd::app::Build(cfg));
  platform::TaskGroup group(platform::Context::Background());
  slotd::app::GoDeviceLoops(group, *deps);
  auto env = slotd::app::EventEnv(*deps);
  auto view = *slotd::events::ViewOf(env, "127.0.0.1");

  platform::modbus::ClientOptions mo;
  mo.host = "127.0.0.1";
  mo.port = sim.ModbusPort();
  platform::modbus::Client direct(mo);
  if (auto r = direct.Connect(); !r) {
    std::fprintf(stderr, "modbus connect: %s\n", r.error().Message().c_str());
    std::exit(1);
  }
  std::vector<double> cycle, reads;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    slotd::events::PollController(group.Ctx(), env, view, slotd::events::PollMode::kFull);
    cycle.push_back(Millis(Clock::now() - t0));
    t0 = Clock::now();
    for (int u = 1; u <= kUnits; ++u) (void)direct.ReadHoldingRegisters(uint8_t(u), 0, 7);
    reads.push_back(Millis(Clock::now() - t0));
  }
  // The machine may be shared: the medians and the best rounds are both
  // printed, each pair taken from the same interleaved rounds.
  const double a = Percentile(cycle, 0.5), b = Percentile(reads, 0.5);
  const double amin = *std::min_element(cycle.begin(), cycle.end());
  const double bmin = *std::min_element(reads.begin(), reads.end());
  std::printf(
      "full poll cycle, %d units: %.1f ms; %d direct reads: %.1f ms; ratio %.2f (goal <= 1.2)\n"
      "  best rounds: cycle %.1f ms, direct reads %.1f ms, ratio %.2f\n",
      kUnits, a, kUnits, b, a / b, amin, bmin, amin / bmin);
  group.Ctx().Cancel();
  group.Wait();
}

void PressLatency(const testsupport::RedisServer& redis, int presses) {
  testsupport::SlotsimProcess sim({.units = "1-10"});
  slotd_bench::Slotd slotd(redis.URL(), sim.ModbusPort(), 10, kPollMs);
  const int port = slotd.Port();
  const std::string api = slotd.URL("");
  std::string cmds;
  for (int u = 1; u <= 10; ++u)
    cmds += fmt::format(R"({}{{"unit":{},"number":{},"color":"Green"}})", u > 1 ? "," : "", u, u);
  Post(api + "/turn_on", R"({"controller_ip":"127.0.0.1","commands":[)" + cmds + "]}");
  testsupport::WsClient ws;
  if (!ws.Connect(port, "/ws/events")) std::exit(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the hub subscribes
  std::vector<double> lat;
  for (int i = 0; i < presses; ++i) {
    const int unit = 1 + i % 10;
    const auto t0 = Clock::now();
    Post(sim.BaseURL() + "/api/units/" + std::to_string(unit) + "/click", R"({"button":"arrows"})");
    auto frame = ws.Receive(std::chrono::seconds(5));
    if (!frame) {
      std::fprintf(stderr, "no frame for press %d\n", i);
      std::exit(1);
    }
    lat.push_back(Millis(Clock::now() - t0));
  }
  std::printf(
      "press to /ws/events frame, %d presses: p50 %.1f ms, p90 %.1f ms, p99 %.1f ms, max %.1f ms; "
      "poll interval %d ms (goal: p99 <= %d ms)\n",
      presses, Percentile(lat, 0.5), Percentile(lat, 0.9), Percentile(lat, 0.99),
      *std::max_element(lat.begin(), lat.end()), kPollMs, kPollMs + 5);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int presses = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
  platform::log::SetDefault(
      std::make_shared<platform::log::DefaultHandler>(nullptr, platform::log::Level::kWarn));
  testsupport::RedisServer redis;
  PollCycle(redis, rounds);
  PressLatency(redis, presses);
  return 0;
}
