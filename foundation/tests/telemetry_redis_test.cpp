#include <gtest/gtest.h>

#include <thread>

#include "foundation/shared_counters.hpp"
#include "foundation/telemetry.hpp"
#include "foundation/tests/telemetry_support.hpp"
#include "platform/json.hpp"
#include "platform/redis.hpp"
#include "tests/support/redis_server.hpp"

namespace tel = foundation::telemetry;
using platform::Context;
using telemetry_test::FakeEndpoint;
using testsupport::TempDir;

namespace {

class Telemetry : public testsupport::RedisTest {
 protected:
  void SetUp() override {
    RedisTest::SetUp();
    auto opts = platform::redis::ParseURL(URL());
    ASSERT_TRUE(opts);
    rdb_ = std::make_shared<platform::redis::Client>(*opts);
    collector_ = std::make_shared<tel::Collector>(rdb_, tel::SharedCounters());
  }
  std::string Cmd(const std::string& c) { return testsupport::SharedRedis().Command(c); }

  std::shared_ptr<platform::redis::Client> rdb_;
  std::shared_ptr<tel::Collector> collector_;
};

platform::json::Json Body(const telemetry_test::Report& r) {
  auto j = platform::json::Parse(r.json);
  EXPECT_TRUE(j) << r.json;
  return j ? *j : platform::json::Json();
}

}  // namespace

TEST_F(Telemetry, CollectorCountsAndSnapshot) {
  auto ctx = Context::Background();
  collector_->IncUsage(ctx, "apply_calls");
  collector_->IncUsage(ctx, "apply_calls");
  collector_->IncUsage(ctx, "demo_runs");
  collector_->IncModbusError();
  collector_->IncRestart();
  collector_->IncRestart();
  Cmd("HSET ptl:telemetry:usage by_hand 7");
  Cmd("HSET ptl:telemetry:usage turn_on_calls abc");
  Cmd("HSET ptl:telemetry:usage presets_created +4");

  auto s = collector_->Snapshot(ctx);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->usage.size(), 6u);  // only the six names
  EXPECT_EQ(s->usage.at("apply_calls"), 2);
  EXPECT_EQ(s->usage.at("demo_runs"), 1);
  EXPECT_EQ(s->usage.at("turn_on_calls"), 0);  // not a number
  EXPECT_EQ(s->usage.at("presets_created"), 4);
  EXPECT_FALSE(s->usage.contains("by_hand"));
  EXPECT_EQ(s->modbus_errors, 1);
  EXPECT_EQ(s->restarts, 2);
  EXPECT_EQ(Cmd("HGET ptl:telemetry:health modbus_errors"), "$1");
}

TEST_F(Telemetry, EmptyAndClientless) {
  auto s = collector_->Snapshot(Context::Background());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->restarts, 0);
  EXPECT_EQ(s->modbus_errors, 0);
  for (const auto& n : tel::SharedCounters().usage_names) EXPECT_EQ(s->usage.at(n), 0);

  tel::Collector none(nullptr, tel::SharedCounters());
  none.IncUsage(Context::Background(), "apply_calls");
  none.IncModbusError();
  none.IncRestart();
  auto z = none.Snapshot(Context::Background());
  ASSERT_TRUE(z);
  EXPECT_EQ(z->usage.size(), 6u);

  auto empty = tel::Collector().Snapshot(Context::Background());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->usage.empty());
}

// The layout is the service's: another prefix and other names are counted,
// read and reported under exactly those keys and names.
TEST_F(Telemetry, LayoutIsPassedIn) {
  auto ctx = Context::Background();
  auto own = std::make_shared<tel::Collector>(
      rdb_, tel::CounterLayout{"other:tel:", {"zeta_calls", "alpha_calls"}});
  own->IncUsage(ctx, "zeta_calls");
  own->IncUsage(ctx, "apply_calls");  // counted, but not a name of this layout
  own->IncModbusError();
  own->IncRestart();
  EXPECT_EQ(Cmd("HGET other:tel:usage zeta_calls"), "$1");
  EXPECT_EQ(Cmd("HGET other:tel:health modbus_errors"), "$1");
  EXPECT_EQ(Cmd("GET other:tel:restarts"), "$1");
  EXPECT_EQ(Cmd("EXISTS ptl:telemetry:usage ptl:telemetry:health ptl:telemetry:restarts"), ":0");

  auto s = own->Snapshot(ctx);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->usage, (std::map<std::string, int64_t>{{"alpha_calls", 0}, {"zeta_calls", 1}}));
  EXPECT_EQ(s->restarts, 1);

  FakeEndpoint ep;
  TempDir dir;
  auto r = tel::Reporter::New({.state_path = dir.File("telemetry.json"),
                               .base_url = ep.URL(),
                               .product = "towerd",
                               .collector = own});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE((*r)->Send(ctx));
  auto reps = ep.Reports();
  ASSERT_EQ(reps.size(), 1u);
  EXPECT_EQ(platform::json::Dump(Body(reps[0])["usage"]), R"({"alpha_calls":0,"zeta_calls":1})");
  EXPECT_EQ(Body(reps[0])["product"], "towerd");
  EXPECT_EQ(reps[0].headers.Get("User-Agent"), "towerd/3.0");
}

TEST(TelemetryUnreachable, CountingNeverBlocksLong) {
  platform::redis::Options o;
  o.port = testsupport::FreePort();  // nothing listens there
  auto rdb = std::make_shared<platform::redis::Client>(o);
  tel::Collector c(rdb, tel::SharedCounters());
  auto start = std::chrono::steady_clock::now();
  c.IncUsage(Context::WithTimeout(Context::Background(), std::chrono::seconds(1)), "apply_calls");
  c.IncModbusError();
  c.IncRestart();
  // Each call is bounded by a one-second limit; allow generous slack.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  auto s = c.Snapshot(Context::WithTimeout(Context::Background(), std::chrono::seconds(1)));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("telemetry: read usage: ")) << s.error().Message();
}

TEST_F(Telemetry, ReportsCarryDeltasAndSurviveResets) {
  FakeEndpoint ep;
  TempDir dir;
  auto r = tel::Reporter::New(
      {.state_path = dir.File("telemetry.json"), .base_url = ep.URL(), .collector = collector_});
  ASSERT_TRUE(r) << r.error().Message();
  auto ctx = Context::Background();

  Cmd("HSET ptl:telemetry:usage apply_calls 5 tasks_run 2");
  Cmd("HSET ptl:telemetry:health modbus_errors 4");
  Cmd("SET ptl:telemetry:restarts 3");
  ASSERT_TRUE((*r)->Send(ctx));
  collector_->IncUsage(ctx, "apply_calls");
  collector_->IncUsage(ctx, "apply_calls");
  collector_->IncModbusError();
  ASSERT_TRUE((*r)->Send(ctx));
  ASSERT_TRUE((*r)->Send(ctx));  // nothing happened since
  testsupport::SharedRedis().FlushAll();
  Cmd("HSET ptl:telemetry:usage apply_calls 1");
  Cmd("SET ptl:telemetry:restarts 1");
  ASSERT_TRUE((*r)->Send(ctx));

  auto reps = ep.Reports();
  ASSERT_EQ(reps.size(), 4u);
  struct Want {
    int64_t apply, tasks, modbus, restarts;
  };
  std::vector<Want> want = {{5, 2, 4, 3}, {2, 0, 1, 0}, {0, 0, 0, 0}, {1, 0, 0, 1}};
  for (size_t i = 0; i < 4; ++i) {
    auto b = Body(reps[i]);
    EXPECT_EQ(b["usage"]["apply_calls"], want[i].apply) << i;
    EXPECT_EQ(b["usage"]["tasks_run"], want[i].tasks) << i;
    EXPECT_EQ(b["health"]["modbus_errors"], want[i].modbus) << i;
    EXPECT_EQ(b["health"]["restarts"], want[i].restarts) << i;
  }
  auto st = tel::LoadState(dir.File("telemetry.json"));
  ASSERT_TRUE(st && *st);
  EXPECT_EQ((*st)->last_usage.at("apply_calls"), 1);
  EXPECT_EQ((*st)->last_restarts, 1);
  EXPECT_EQ((*st)->last_modbus_errors, 0);
}

TEST_F(Telemetry, SnapshotErrorFailsTheSend) {
  FakeEndpoint ep;
  TempDir dir;
  Cmd("SET ptl:telemetry:usage not-a-hash");
  auto r = tel::Reporter::New(
      {.state_path = dir.File("telemetry.json"), .base_url = ep.URL(), .collector = collector_});
  ASSERT_TRUE(r);
  auto res = (*r)->Send(Context::Background());
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Message().starts_with("telemetry: read usage: WRONGTYPE"))
      << res.error().Message();
  EXPECT_TRUE(ep.Reports().empty());
}

TEST(TelemetryRedisRestart, CountingAndReportsResumeWhenRedisReturns) {
  testsupport::RedisServer server;
  auto opts = platform::redis::ParseURL(server.URL());
  ASSERT_TRUE(opts);
  auto rdb = std::make_shared<platform::redis::Client>(*opts);
  auto collector = std::make_shared<tel::Collector>(rdb, tel::SharedCounters());
  FakeEndpoint ep;
  TempDir dir;
  std::string path = dir.File("telemetry.json");
  auto r = tel::Reporter::New({.state_path = path, .base_url = ep.URL(), .collector = collector});
  ASSERT_TRUE(r) << r.error().Message();
  auto ctx = Context::Background();

  server.Command("HSET ptl:telemetry:usage apply_calls 5");
  collector->IncRestart();
  ASSERT_TRUE((*r)->Send(ctx));
  std::string state = testsupport::ReadFile(path);

  // Redis goes away: counting is silently lost, the report fails and the
  // state file stays as it was, so nothing is skipped later.
  server.Stop();
  collector->IncUsage(ctx, "apply_calls");
  collector->IncModbusError();
  collector->IncRestart();
  auto down = (*r)->Send(ctx);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Message().starts_with("telemetry: read usage: "))
      << down.error().Message();
  EXPECT_EQ(testsupport::ReadFile(path), state);

  // It comes back empty (no persistence): counting works again and the next
  // report carries the new, smaller counts.
  server.Start();
  collector->IncUsage(ctx, "apply_calls");
  collector->IncUsage(ctx, "apply_calls");
  collector->IncRestart();
  ASSERT_TRUE((*r)->Send(ctx));
  auto reps = ep.Reports();
  ASSERT_EQ(reps.size(), 2u);
  auto first = Body(reps[0]), second = Body(reps[1]);
  EXPECT_EQ(first["usage"]["apply_calls"], 5);
  EXPECT_EQ(first["health"]["restarts"], 1);
  EXPECT_EQ(second["usage"]["apply_calls"], 2);
  EXPECT_EQ(second["health"]["restarts"], 0);  // 1 again: no change since the last report
  EXPECT_EQ(second["health"]["modbus_errors"], 0);
}
