// towerd with boards that never answer, printed side by side in one run:
// 200 lighthouses, half of them on boards that never answer and half on
// switchsim boards, against the same 200 all on switchsim boards.
//  - PUT /lighthouses/state over all 200: its time as a ratio of
//    apply_timeout (goal <= 1.1 with dead boards);
//  - PUT /lighthouses/{id}/state on a healthy lighthouse while a group
//    request is waiting: p50/p99 latency, and the ratio of the p50 with dead
//    boards to the all-healthy p50 (goal <= 1.5);
//  - the status hub with one console open during a demo over the 200:
//    frames per second against sync and applied notifications per second.
//
// Reproduce:
//   cmake --preset release && cmake --build --preset release
//       --target bench_towerd_scale towerd switchsim
//   build/release/bench/bench_towerd_scale [requests]

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/towerd_bench_support.hpp"
#include "platform/http_client.hpp"
#include "platform/redis.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/support.hpp"
#include "tests/support/ws_client.hpp"
#include "towerd/tests/dead_boards.hpp"

namespace {

using namespace towerd_bench;

constexpr int kLighthouses = 200;
constexpr int kPerBoard = 10;
constexpr int kApplyTimeout = 3;

// Relays: the healthy boards first (kPerBoard lighthouses each, two colours),
// then one lighthouse per dead board, up to kLighthouses in all.
std::string Relays(const std::vector<std::string>& healthy, const std::vector<std::string>& dead) {
  std::string out = "[";
  int n = 0;
  auto lighthouse = [&](int i) {
    return fmt::format(R"({{"id":"t{:03}","colors":{{"red":{},"green":{}}}}})", n++, 2 * i,
                       2 * i + 1);
  };
  for (const auto& addr : healthy) {
    if (out.size() > 1) out += ",";
    out += R"({"relay_ip":")" + addr + R"(","lighthouses":[)";
    for (int i = 0; i < kPerBoard; ++i) out += (i ? "," : "") + lighthouse(i);
    out += "]}";
  }
  for (const auto& addr : dead) {
    if (out.size() > 1) out += ",";
    out += R"({"relay_ip":")" + addr + R"(","lighthouses":[)" + lighthouse(0) + "]}";
  }
  return out + "]";
}

struct Figures {
  double group_ms = 0;
  double single_p50 = 0, single_p99 = 0;
  double frames_per_s = 0, changes_per_s = 0;
};

Figures Measure(testsupport::RedisServer& redis, const std::string& relays, int requests) {
  redis.FlushAll();
  Service s(
      redis.URL(),
      fmt::format(
          R"("apply_timeout":{},"relay_http_timeout":2,"reconcile_interval":3,"ping_interval":5)",
          kApplyTimeout),
      relays);
  Figures f;
  // Group requests: on, off, on, off; the median.
  std::vector<double> group;
  for (int i = 0; i < 4; ++i) {
    auto t0 = Clock::now();
    Call(i % 2 ? "DELETE" : "PUT", s.Url("/lighthouses/state"), i % 2 ? "" : R"({"on":true})");
    group.push_back(Millis(Clock::now() - t0));
  }
  f.group_ms = Pct(group, 0.5);

  // A healthy lighthouse's own requests while group requests keep waiting.
  std::atomic<bool> stop{false};
  auto background = std::async(std::launch::async, [&] {
    for (int i = 0; !stop; ++i)
      Call(i % 2 ? "DELETE" : "PUT", s.Url("/lighthouses/state"), i % 2 ? "" : R"({"on":true})");
  });
  std::vector<double> single;
  for (int i = 0; i < requests; ++i) {
    auto t0 = Clock::now();
    int st =
        Call("PUT", s.Url("/lighthouses/t000/state"), i % 2 ? R"({"on":false})" : R"({"on":true})");
    single.push_back(Millis(Clock::now() - t0));
    if (st != 200) std::fprintf(stderr, "single PUT: status %d\n", st);
  }
  stop = true;
  background.get();
  f.single_p50 = Pct(single, 0.5);
  f.single_p99 = Pct(single, 0.99);

  // The hub during a demo: frames received against notifications published.
  auto opts = platform::redis::ParseURL(redis.URL());
  platform::redis::Client rdb(*opts);
  auto sub = rdb.Subscribe(Context::Background(), {"lighthouse:sync"}, {"lighthouse:applied:*"});
  testsupport::WsClient ws;
  if (!sub || !ws.Connect(s.port, "/ws/status")) {
    std::fprintf(stderr, "cannot follow the hub\n");
    std::exit(1);
  }
  (void)ws.Receive(std::chrono::seconds(10));  // the first snapshot
  Call("POST", s.Url("/demo/run"), R"({"program":"all_blink"})");
  std::atomic<int64_t> changes{0};
  std::atomic<bool> counting{true};
  auto counter = std::async(std::launch::async, [&] {
    while (counting)
      if ((*sub)->Receive(Context::Background(), std::chrono::milliseconds(100))) changes++;
  });
  constexpr auto kWindow = std::chrono::seconds(10);
  int64_t frames = 0;
  auto until = Clock::now() + kWindow;
  while (Clock::now() < until)
    if (ws.Receive(std::chrono::milliseconds(200))) ++frames;
  counting = false;
  counter.get();
  (*sub)->Close();
  double secs = std::chrono::duration<double>(kWindow).count();
  f.frames_per_s = double(frames) / secs;
  f.changes_per_s = double(changes.load()) / secs;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int requests = argc > 1 ? std::atoi(argv[1]) : 100;
  testsupport::RedisServer redis;

  std::vector<std::unique_ptr<Board>> boards;
  std::vector<std::string> all, half;
  for (int i = 0; i < kLighthouses / kPerBoard; ++i) {
    boards.push_back(std::make_unique<Board>());
    all.push_back(boards.back()->Addr());
    if (i < kLighthouses / kPerBoard / 2) half.push_back(boards.back()->Addr());
  }
  towerd::testing::DeadBoards dead(kLighthouses / 2);

  Figures healthy = Measure(redis, Relays(all, {}), requests);
  Figures mixed = Measure(redis, Relays(half, dead.Addrs()), requests);

  std::printf("200 lighthouses, apply_timeout %d s:       all healthy   100 never answer\n",
              kApplyTimeout);
  std::printf("PUT /lighthouses/state (median)          %9.0f ms  %11.0f ms\n", healthy.group_ms,
              mixed.group_ms);
  std::printf("  as a ratio of apply_timeout            %9.3f     %11.3f   (goal <= 1.1)\n",
              healthy.group_ms / (kApplyTimeout * 1000.0),
              mixed.group_ms / (kApplyTimeout * 1000.0));
  std::printf("healthy PUT /lighthouses/{id}/state p50  %9.2f ms  %11.2f ms\n", healthy.single_p50,
              mixed.single_p50);
  std::printf("                                    p99  %9.2f ms  %11.2f ms\n", healthy.single_p99,
              mixed.single_p99);
  std::printf("  p50 ratio to all healthy                            %11.2f   (goal <= 1.5)\n",
              mixed.single_p50 / healthy.single_p50);
  std::printf("hub during a demo: frames/s              %9.1f     %11.1f\n", healthy.frames_per_s,
              mixed.frames_per_s);
  std::printf("  notifications/s (sync + applied)       %9.1f     %11.1f\n", healthy.changes_per_s,
              mixed.changes_per_s);
  return 0;
}
