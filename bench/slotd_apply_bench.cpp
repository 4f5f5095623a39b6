// How much slotd adds to the bus: light and switch off 240 units of one
// controller through one /apply snapshot each way and through 240 single
// /turn_on and /turn_off calls, against slotsim without response delay, and
// compare each with the same register writes made directly with a Modbus
// client. Prints wall times (median of the rounds) and ratios. slotd polls
// every 250 ms as a service does; BENCH_POLL_MS sets another period (a very
// long one leaves the bus to the writes alone).
//
// Reproduce:
//   cmake --preset release && cmake --build --preset release
//       --target bench_slotd_apply slotd slotsim
//   build/release/bench/bench_slotd_apply [rounds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/slotd_bench_support.hpp"
#include "platform/modbus_client.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/slotsim_process.hpp"
#include "tests/support/support.hpp"

namespace {

using slotd_bench::Clock;
using slotd_bench::Median;
using slotd_bench::Millis;
using slotd_bench::Post;
constexpr int kUnits = 240;

std::string Snapshot(int64_t seq, bool active) {
  std::string units;
  for (int u = 1; u <= kUnits; ++u) {
    if (!units.empty()) units += ',';
    units += active
                 ? fmt::format(R"({{"unit":{},"active":true,"number":{},"color":"Green"}})", u, u)
                 : fmt::format(R"({{"unit":{},"active":false}})", u);
  }
  return fmt::format(
      R"({{"controllers":[{{"controller_ip":"127.0.0.1","sequence":{},"units":[{}]}}]}})", seq,
      units);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  testsupport::RedisServer redis;
  testsupport::SlotsimProcess sim({.units = "1-240"});
  const char* poll_ms = std::getenv("BENCH_POLL_MS");
  slotd_bench::Slotd slotd(redis.URL(), sim.ModbusPort(), kUnits,
                           poll_ms ? std::atoi(poll_ms) : 250);
  const std::string base = slotd.URL("");

  platform::modbus::ClientOptions mo;
  mo.host = "127.0.0.1";
  mo.port = sim.ModbusPort();
  platform::modbus::Client direct(mo);
  if (auto r = direct.Connect(); !r) {
    std::fprintf(stderr, "modbus connect: %s\n", r.error().Message().c_str());
    return 1;
  }

  std::vector<double> t_direct, t_apply, t_single, cpu_apply;
  int64_t seq = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    for (int on = 1; on >= 0; --on)
      for (int u = 1; u <= kUnits; ++u) {
        std::vector<uint16_t> regs(7, 0);
        if (on) regs = {1, 0, 64, 0, uint16_t(u), 0, 0};
        if (auto r = direct.WriteMultipleRegisters(uint8_t(u), 0, regs); !r) {
          std::fprintf(stderr, "direct write: %s\n", r.error().Message().c_str());
          return 1;
        }
      }
    t_direct.push_back(Millis(Clock::now() - start));

    const std::string on = Snapshot(++seq, true), off = Snapshot(++seq, false);
    const double cpu0 = slotd_bench::ProcessCPU(slotd.Pid());
    start = Clock::now();
    Post(base + "/apply", on);
    Post(base + "/apply", off);
    t_apply.push_back(Millis(Clock::now() - start));
    cpu_apply.push_back((slotd_bench::ProcessCPU(slotd.Pid()) - cpu0) * 1000.0);

    start = Clock::now();
    for (int u = 1; u <= kUnits; ++u)
      Post(
          base + "/turn_on",
          fmt::format(
              R"({{"controller_ip":"127.0.0.1","commands":[{{"unit":{},"number":{},"color":"Green"}}]}})",
              u, u));
    for (int u = 1; u <= kUnits; ++u)
      Post(base + "/turn_off",
           fmt::format(R"({{"controller_ip":"127.0.0.1","commands":[{{"unit":{}}}]}})", u));
    t_single.push_back(Millis(Clock::now() - start));
  }

  const double d = Median(t_direct), a = Median(t_apply), s = Median(t_single);
  std::printf(
      "slotd apply benchmark: %d units lit and switched off (%d register writes), "
      "median of %d rounds\n",
      kUnits, 2 * kUnits, rounds);
  std::printf("  direct Modbus writes        %8.1f ms   1.00x\n", d);
  std::printf("  /apply, one snapshot each   %8.1f ms   %.2fx\n", a, a / d);
  std::printf("  /turn_on + /turn_off calls  %8.1f ms   %.2fx\n", s, s / d);
  // CPU ticks are 10 ms: the mean over the rounds says more than a median.
  double cpu = 0;
  for (double c : cpu_apply) cpu += c;
  std::printf("  slotd CPU per /apply pair   %8.1f ms (mean; includes its poller)\n",
              cpu / double(cpu_apply.size()));
  std::printf("reproduce: build/release/bench/bench_slotd_apply %d\n", rounds);
  return 0;
}
