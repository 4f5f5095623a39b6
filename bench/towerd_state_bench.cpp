// What towerd adds to switching a light tower: PUT /lighthouses/{id}/state
// answer latency (p50/p99) against switchsim without delay, beside the raw
// cost measured in the same run (one switch request per colour straight to
// the board plus the Redis round trips the request side needs); then PUT
// /lighthouses/state for 50 lighthouses on 5 boards, all healthy and with
// one board that never answers.
//
// Reproduce:
//   cmake --preset release && cmake --build --preset release
//       --target bench_towerd_state towerd switchsim
//   build/release/bench/bench_towerd_state [requests]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/towerd_bench_support.hpp"
#include "platform/http_client.hpp"
#include "platform/redis.hpp"
#include "tests/support/blackhole.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace towerd_bench;

std::string Relays(const std::vector<std::string>& addrs, int per_board) {
  std::string out = "[";
  int n = 0;
  for (size_t b = 0; b < addrs.size(); ++b) {
    if (b) out += ",";
    out += R"({"relay_ip":")" + addrs[b] + R"(","lighthouses":[)";
    for (int i = 0; i < per_board; ++i, ++n)
      out += fmt::format(R"({}{{"id":"t{:02}","colors":{{"red":{},"yellow":{},"green":{}}}}})",
                         i ? "," : "", n, 3 * i, 3 * i + 1, 3 * i + 2);
    out += "]}";
  }
  return out + "]";
}

}  // namespace

int main(int argc, char** argv) {
  int requests = argc > 1 ? std::atoi(argv[1]) : 300;
  testsupport::RedisServer redis;
  auto opts = platform::redis::ParseURL(redis.URL());
  platform::redis::Client rdb(*opts);
  Context ctx = Context::Background();

  // 1. One lighthouse with three colours.
  {
    Board b;
    Service s(redis.URL(), R"("apply_timeout":5,"relay_http_timeout":2)", Relays({b.Addr()}, 1));
    std::vector<double> api, raw;
    for (int i = 0; i < requests; ++i) {
      bool on = i % 2 == 0;
      auto t0 = Clock::now();
      int st =
          Call("PUT", s.Url("/lighthouses/t00/state"), on ? R"({"on":true})" : R"({"on":false})");
      api.push_back(Millis(Clock::now() - t0));
      if (st != 200) std::fprintf(stderr, "status %d\n", st);

      // The raw cost: the request side's Redis round trips and one switch
      // request per colour.
      t0 = Clock::now();
      auto g = rdb.Incr(ctx, "bench:gen");
      auto sub = rdb.Subscribe(ctx, {"bench:applied"});
      (void)rdb.Set(ctx, "bench:desired", fmt::format(R"({{"generation":{}}})", g ? *g : 0));
      (void)rdb.Publish(ctx, "bench:sync", "x");
      (void)rdb.Get(ctx, "bench:desired");
      for (int out = 0; out < 3; ++out)
        Call("GET", fmt::format("http://{}/protect/rb{}{}.cgi", b.Addr(), out, on ? "n" : "f"), {},
             std::make_pair(std::string("admin"), std::string("gravo")));
      raw.push_back(Millis(Clock::now() - t0));
    }
    std::printf("PUT /lighthouses/{id}/state (3 colours, %d requests): p50 %.2f ms  p99 %.2f ms\n",
                requests, Pct(api, 0.5), Pct(api, 0.99));
    std::printf("raw cost (Redis round trips + 3 switch requests):      p50 %.2f ms  p99 %.2f ms\n",
                Pct(raw, 0.5), Pct(raw, 0.99));
  }

  // 2. 50 lighthouses on 5 boards, then one board dead.
  for (bool with_dead : {false, true}) {
    std::vector<std::unique_ptr<Board>> boards;
    std::unique_ptr<testsupport::Blackhole> dead;
    std::vector<std::string> addrs;
    for (int i = 0; i < 5; ++i) {
      if (with_dead && i == 4) {
        dead = std::make_unique<testsupport::Blackhole>();
        addrs.push_back(dead->Addr());
      } else {
        boards.push_back(std::make_unique<Board>());
        addrs.push_back(boards.back()->Addr());
      }
    }
    redis.FlushAll();
    Service s(redis.URL(), R"("apply_timeout":5,"relay_http_timeout":2)", Relays(addrs, 10));
    std::vector<double> times;
    for (int i = 0; i < 10; ++i) {
      auto t0 = Clock::now();
      Call(i % 2 ? "DELETE" : "PUT", s.Url("/lighthouses/state"), i % 2 ? "" : R"({"on":true})");
      times.push_back(Millis(Clock::now() - t0));
    }
    // With a dead board the route waits apply_timeout for its ten
    // lighthouses; the healthy ones are judged by their own answers.
    std::vector<double> healthy;
    if (with_dead) {
      for (int i = 0; i < 10; ++i) {
        auto t0 = Clock::now();
        Call("PUT", s.Url("/lighthouses/t00/state"), i % 2 ? R"({"on":false})" : R"({"on":true})");
        healthy.push_back(Millis(Clock::now() - t0));
      }
    }
    std::printf("PUT+DELETE /lighthouses/state, 50 lighthouses on 5 boards%s: median %.1f ms\n",
                with_dead ? " (one dead)" : "", Pct(times, 0.5));
    if (with_dead)
      std::printf("  a healthy lighthouse meanwhile: median %.2f ms\n", Pct(healthy, 0.5));
  }
  return 0;
}
