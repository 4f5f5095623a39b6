// What paneld adds to writing a display: PUT /displays/{ip}/state answer
// latency for a three-line text against panelsim, beside the raw cost of the
// same work measured in the same run (the same Modbus writes made directly
// with a Modbus client, plus the Redis round trips of one request); then 20
// panelsim displays written at once, with all healthy and with one frozen.
//
// Reproduce:
//   cmake --preset release && cmake --build --preset release
//       --target bench_paneld_state paneld panelsim
//   build/release/bench/bench_paneld_state [requests]

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/paneld_bench_support.hpp"
#include "platform/modbus_client.hpp"
#include "platform/redis.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/support.hpp"

namespace {

using panelbench::Clock;
using panelbench::Millis;
using panelbench::Pct;

using panelbench::Paneld;
using panelbench::Panelsim;

int Put(int port, const std::string& path, const std::string& body) {
  auto r = panelbench::Call(port, "PUT", path, body);
  return r ? r->status : 0;
}

const char* kBody =
    R"({"on":true,"text_top":"Ячейка 7","text_middle":"Заказ 123456","text_bottom":"Собрать 3 шт","color":"GREEN"})";

// The registers paneld writes for kBody: clear, three colours, 4+6+6 text
// registers, brightness.
constexpr int kWrites = 21 + 3 + 16 + 1;

double RawCost(int modbus_port, platform::redis::Client& rdb) {
  platform::modbus::Client c({.host = "127.0.0.1", .port = modbus_port});
  auto ctx = platform::Context::Background();
  auto t0 = Clock::now();
  for (int i = 0; i < kWrites; ++i) {
    uint16_t v = uint16_t(i);
    if (!c.WriteMultipleRegisters(247, uint16_t(i), std::span<const uint16_t>(&v, 1))) std::exit(1);
  }
  (void)rdb.Incr(ctx, "bench:gen");
  (void)rdb.Set(ctx, "bench:desired", kBody);
  (void)rdb.Publish(ctx, "bench:sync", "x");
  (void)rdb.Get(ctx, "bench:applied");
  (void)rdb.Get(ctx, "bench:desired");
  (void)rdb.Get(ctx, "bench:applied");
  (void)rdb.Set(ctx, "bench:status", "{}");
  (void)rdb.Set(ctx, "bench:applied", kBody);
  (void)rdb.Publish(ctx, "bench:applied:x", "ok");
  (void)rdb.XAdd(ctx, "bench:history", 1000, {{"on", "true"}});
  (void)rdb.Get(ctx, "bench:applied");
  return Millis(Clock::now() - t0);
}

// groupRound writes every display at once, one request each, and returns
// the slowest answer among the displays in `healthy`.
double groupRound(int port, const std::vector<std::string>& ips, size_t healthy) {
  std::vector<double> ms(ips.size());
  {
    std::vector<std::jthread> ts;
    for (size_t i = 0; i < ips.size(); ++i)
      ts.emplace_back([&, i] {
        auto t0 = Clock::now();
        Put(port, "/displays/" + ips[i] + "/state", kBody);
        ms[i] = Millis(Clock::now() - t0);
      });
  }
  return *std::max_element(ms.begin(), ms.begin() + long(healthy));
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 200;
  testsupport::RedisServer redis;
  platform::redis::Client rdb(platform::redis::ParseURL(redis.URL()).value());

  // One display.
  Panelsim one;
  std::vector<double> lat, raw;
  {
    Paneld svc(redis.URL(), {panelbench::Entry("127.0.0.1", one.modbus)});
    Put(svc.port, "/displays/127.0.0.1/state", kBody);  // warm-up
    for (int i = 0; i < n; ++i) {
      auto t0 = Clock::now();
      if (Put(svc.port, "/displays/127.0.0.1/state", kBody) != 200) std::exit(1);
      lat.push_back(Millis(Clock::now() - t0));
      raw.push_back(RawCost(one.modbus, rdb));
    }
  }
  std::printf("PUT /displays/{ip}/state, 3 lines, %d requests: p50 %.2f ms  p99 %.2f ms\n", n,
              Pct(lat, 0.5), Pct(lat, 0.99));
  std::printf("raw cost (%d Modbus writes + Redis round trips):  p50 %.2f ms  p99 %.2f ms\n",
              kWrites, Pct(raw, 0.5), Pct(raw, 0.99));

  // Twenty displays: all healthy, then the last one frozen.
  std::vector<std::unique_ptr<Panelsim>> sims;
  std::vector<std::string> entries, ips;
  for (int i = 0; i < 20; ++i) {
    sims.push_back(std::make_unique<Panelsim>());
    ips.push_back(fmt::format("127.0.1.{}", i + 1));
    entries.push_back(panelbench::Entry(ips.back(), sims.back()->modbus));
  }
  // Displays are told apart by address; every panelsim listens on all
  // loopback addresses, so 127.0.1.x reaches the one on its port.
  Paneld svc(redis.URL(), entries);
  groupRound(svc.port, ips, ips.size());
  std::vector<double> healthy, one_dead;
  for (int r = 0; r < 5; ++r) healthy.push_back(groupRound(svc.port, ips, ips.size()));
  std::vector<double> group;
  for (int r = 0; r < 5; ++r) {
    auto t0 = Clock::now();
    if (Put(svc.port, "/displays/state", kBody) != 200) std::exit(1);
    group.push_back(Millis(Clock::now() - t0));
  }
  std::printf("PUT /displays/state, 20 displays: median %.1f ms\n", Pct(group, 0.5));
  sims.back()->proc->Signal(SIGSTOP);
  for (int r = 0; r < 3; ++r) one_dead.push_back(groupRound(svc.port, ips, ips.size() - 1));
  sims.back()->proc->Signal(SIGCONT);
  std::printf(
      "20 displays at once, slowest healthy answer: all healthy %.1f ms, one frozen %.1f ms"
      " (x%.2f)\n",
      Pct(healthy, 0.5), Pct(one_dead, 0.5), Pct(one_dead, 0.5) / Pct(healthy, 0.5));
  std::printf("reproduce: build/release/bench/bench_paneld_state %d\n", n);
  return 0;
}
