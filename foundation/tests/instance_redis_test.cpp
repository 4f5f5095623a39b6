// Instances of one service sharing a Redis: only the lease holder runs its
// device loops and reaches its devices; the other answers writes with 503
// and the holder's address, and takes over when the holder stops.

#include "foundation/instance.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "foundation/access_routes.hpp"
#include "foundation/device/worker.hpp"
#include "platform/json.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/support.hpp"

namespace foundation {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::Expected;
using testsupport::WaitUntil;

// One instance and what its device loop does: how many of its loops run
// now, and how many times one was started.
struct Running {
  Running(platform::redis::Client& rdb, const std::string& address)
      : instance(rdb, {.key = "svc:lease", .ttl_ms = 1500, .address = address}, "", 0),
        ctx(Context::WithCancel(Context::Background())) {}
  ~Running() { Stop(); }

  void Start(std::atomic<int>& together, std::atomic<int>& most_together) {
    lease = std::async(std::launch::async, [this] { (void)instance.Run(ctx); });
    loop = std::async(std::launch::async, [this, &together, &most_together] {
      return instance.WhileActive(ctx, [&](const Context& term) -> Expected<void> {
        ++starts;
        running = true;
        const int now = ++together;
        int most = most_together.load();
        while (now > most && !most_together.compare_exchange_weak(most, now)) {
        }
        term.Wait();
        --together;
        running = false;
        return std::unexpected(*term.Err());
      });
    });
  }
  void Stop() {
    ctx.Cancel();
    if (loop.valid()) loop.wait();
    if (lease.valid()) lease.wait();
  }

  Instance instance;
  Context ctx;
  std::future<void> lease;
  std::future<Expected<void>> loop;
  std::atomic<bool> running{false};
  std::atomic<int> starts{0};
};

class InstanceTest : public testsupport::RedisTest {
 protected:
  InstanceTest() : rdb_(*platform::redis::ParseURL(URL())) {}
  ~InstanceTest() override { InstallFence(nullptr); }
  platform::redis::Client rdb_;
};

TEST_F(InstanceTest, OnlyTheHolderRunsItsLoopsAndTheOtherTakesOverWhenItStops) {
  std::atomic<int> together{0}, most{0};
  auto a = std::make_unique<Running>(rdb_, "a:8000");
  Running b(rdb_, "b:8000");
  a->Start(together, most);
  ASSERT_TRUE(WaitUntil([&] { return a->running.load(); }, 20s));
  b.Start(together, most);
  // b has seen the key held and names its holder; its loop never started.
  ASSERT_TRUE(WaitUntil([&] { return b.instance.ActiveAddress() == "a:8000"; }, 20s));
  std::this_thread::sleep_for(2 * 1500ms);  // longer than a lifetime of the key
  EXPECT_TRUE(a->instance.Active());
  EXPECT_FALSE(b.instance.Active());
  EXPECT_EQ(b.starts, 0);

  a->Stop();
  EXPECT_FALSE(a->running);
  ASSERT_TRUE(WaitUntil([&] { return b.running.load(); }, 20s));
  EXPECT_EQ(b.instance.ActiveAddress(), "b:8000");
  EXPECT_EQ(most, 1) << "two instances ran their device loops at once";
  a.reset();

  // A loop that fails on its own ends WhileActive with its error.
  auto failed = b.instance.WhileActive(
      b.ctx, [](const Context&) -> Expected<void> { return platform::Fail("loop broke"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "loop broke");
}

TEST_F(InstanceTest, WithoutALeaseEveryLoopRunsOnceAndTheFenceIsOpen) {
  Instance lone;
  InstallFence(&lone);
  EXPECT_TRUE(Fence());
  EXPECT_TRUE(lone.Active());
  int runs = 0;
  auto r = lone.WhileActive(Context::Background(), [&](const Context&) -> Expected<void> {
    ++runs;
    return {};
  });
  EXPECT_TRUE(r);
  EXPECT_EQ(runs, 1);
  platform::json::Json health = platform::json::Json::object();
  lone.Describe(health);
  EXPECT_TRUE(health.empty()) << health.dump();
}

// While standing by: device jobs are refused without reaching the device,
// routes that change something answer 503 with the holder's address, reads
// are served, and /health says which instance this is.
TEST_F(InstanceTest, StandingByRefusesWritesAndDeviceJobsAndServesReads) {
  Instance holder(rdb_, {.key = "svc:lease", .ttl_ms = 3000, .address = "ptl-a:8000"}, "", 0);
  Instance standby(rdb_, {.key = "svc:lease", .ttl_ms = 3000, .address = "ptl-b:8000"}, "", 0);
  auto hctx = Context::WithCancel(Context::Background());
  auto sctx = Context::WithCancel(Context::Background());
  auto h = std::async(std::launch::async, [&] { (void)holder.Run(hctx); });
  ASSERT_TRUE(WaitUntil([&] { return holder.Active(); }, 20s));
  auto s = std::async(std::launch::async, [&] { (void)standby.Run(sctx); });
  ASSERT_TRUE(WaitUntil([&] { return standby.ActiveAddress() == "ptl-a:8000"; }, 20s));
  InstallFence(&standby);

  // A device job: skipped with the standby error, never run.
  {
    device::Worker w("display 1");
    std::promise<std::string> skipped;
    std::atomic<bool> ran{false};
    ASSERT_TRUE(w.Post(
        Context::Background(), platform::Clock::now() + 10s, [&](const Context&) { ran = true; },
        [&](const platform::Error& why) { skipped.set_value(why.Message()); }));
    auto f = skipped.get_future();
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(f.get(), kStandingBy);
    EXPECT_FALSE(ran);
  }

  // Routes.
  auto router = std::make_shared<platform::http::Router>();
  access::Routes routes(*router, router->Group(),
                        std::make_shared<access::Guard>(access::Settings{}, api::ErrorKey::kError));
  auto ok = [](platform::http::Request&, platform::http::Response& res) {
    res.Set(200, "text/plain", "ok");
  };
  routes.Get("/read", access::kViewer, ok)
      .Post("/write", access::kOperator, ok)
      .Put("/settings", access::kAdmin, ok);
  platform::http::Server server(router);
  ASSERT_TRUE(server.Listen("127.0.0.1", 0));
  auto served = Context::WithCancel(Context::Background());
  auto done = std::async(std::launch::async, [&] { return server.Serve(served); });
  auto call = [&](const std::string& method, const std::string& path) {
    auto r =
        testsupport::Fetch(server.Port(), method + " " + path +
                                              " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                              "Content-Length: 0\r\nConnection: close\r\n\r\n");
    if (!r) throw std::runtime_error("no answer");
    return *r;
  };
  EXPECT_EQ(call("GET", "/read").status, 200);
  for (const auto& [method, path] : {std::pair{"POST", "/write"}, {"PUT", "/settings"}}) {
    auto r = call(method, path);
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.Header("retry-after"), "3") << path;
    EXPECT_EQ(r.Header("active-instance"), "ptl-a:8000") << path;
    auto body = platform::json::Parse(r.body);
    ASSERT_TRUE(body) << r.body;
    EXPECT_EQ((*body)["error"], "standing by: the active instance is at ptl-a:8000");
  }
  platform::json::Json health = platform::json::Json::object();
  standby.Describe(health);
  EXPECT_EQ(health["instance"], "standby");
  EXPECT_EQ(health["active_instance"], "ptl-a:8000");

  // The holder stops: the standby takes over and the same routes pass.
  hctx.Cancel();
  h.wait();
  ASSERT_TRUE(WaitUntil([&] { return standby.Active(); }, 20s));
  EXPECT_TRUE(Fence());
  EXPECT_EQ(call("POST", "/write").status, 200);
  health = platform::json::Json::object();
  standby.Describe(health);
  EXPECT_EQ(health["instance"], "active");
  EXPECT_FALSE(health.contains("active_instance"));

  served.Cancel();
  done.wait();
  sctx.Cancel();
  s.wait();
}

}  // namespace
}  // namespace foundation
