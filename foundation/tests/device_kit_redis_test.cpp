// The device kit against a real Redis: group stores and one wait for many
// applied states, the reconciler's merging of notifications, and the
// snapshot hub's merging of builds.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "foundation/device/group_state.hpp"
#include "foundation/device/reconciler.hpp"
#include "foundation/device/snapshot_hub.hpp"
#include "foundation/tests/desired_testing.hpp"
#include "foundation/tests/device_support.hpp"
#include "platform/redis.hpp"
#include "tests/support/redis_server.hpp"

namespace foundation::device {
namespace {

using devicetest::EchoPeer;
using devicetest::TcpDriver;
using devicetest::WaitFor;
using platform::Clock;
using platform::Context;
using namespace std::chrono_literals;

using desiredtest::KeysFor;
using desiredtest::Text;

class DeviceKitRedisTest : public testsupport::RedisTest {
 protected:
  void SetUp() override {
    RedisTest::SetUp();
    rdb_ = std::make_unique<platform::redis::Client>(*platform::redis::ParseURL(URL()));
  }
  // apply stores the desired state as applied and announces it, as a
  // reconciler does.
  void apply(const std::string& id) {
    auto k = KeysFor(id);
    auto d = rdb_->Get(ctx_, k.desired);
    ASSERT_TRUE(d);
    ASSERT_TRUE(rdb_->Set(ctx_, k.applied, *d));
    ASSERT_TRUE(rdb_->Publish(ctx_, k.applied_channel, "ok"));
  }

  Context ctx_ = Context::Background();
  std::unique_ptr<platform::redis::Client> rdb_;
};

TEST_F(DeviceKitRedisTest, OneWaitForManyDevicesAnswersEachByItsOwnState) {
  std::vector<NewState> states;
  for (const char* id : {"a", "b", "c"}) states.push_back({KeysFor(id), Text(id)});
  // "c" already holds a newer desired state: the store keeps it.
  ASSERT_TRUE(rdb_->Set(ctx_, KeysFor("c").desired, R"({"text":"new","generation":100})"));

  auto applier = std::async(std::launch::async, [&] {
    // Apply "a" at once and "b" after "a" is announced; "c" never.
    EXPECT_TRUE(WaitFor([&] { return bool(rdb_->Get(ctx_, KeysFor("b").desired)); }));
    apply("a");
    apply("b");
  });
  const auto deadline = Clock::now() + 3s;
  auto got = ApplyGroup(ctx_, *rdb_, states, deadline);
  applier.get();
  ASSERT_EQ(got.size(), 3u);
  ASSERT_TRUE(got[0]) << got[0].error().Message();
  EXPECT_EQ(*got[0], R"({"text":"a","generation":1})");
  ASSERT_TRUE(got[1]);
  EXPECT_EQ(*got[1], R"({"text":"b","generation":1})");
  ASSERT_FALSE(got[2]);
  EXPECT_TRUE(desired::IsApplyTimeout(got[2].error()));
  EXPECT_GE(Clock::now(), deadline);
  EXPECT_EQ(*rdb_->Get(ctx_, KeysFor("c").desired), R"({"text":"new","generation":100})");
}

TEST_F(DeviceKitRedisTest, AnAppliedStateStoredBeforeTheWaitIsSeenAtOnce) {
  ASSERT_TRUE(rdb_->Set(ctx_, "dev:x:applied", R"({"generation":7})"));
  auto got = WaitApplied(ctx_, *rdb_, {{"dev:x:applied", "dev:applied:x", 7}}, Clock::now() + 60s);
  ASSERT_TRUE(got[0]);
  auto cancelled = Context::WithCancel(ctx_);
  cancelled.Cancel();
  got = WaitApplied(cancelled, *rdb_, {{"dev:x:applied", "dev:applied:x", 8}}, Clock::now() + 60s);
  ASSERT_FALSE(got[0]);
  EXPECT_TRUE(got[0].error().IsCanceled());
}

// Recorder keeps the reconcile jobs and holds chosen devices in theirs.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::vector<std::vector<std::string>>> jobs;
  std::set<std::string> held, inside;

  Reconciler::Reconcile Job() {
    return [this](const Context&, Device& d, const std::vector<std::string>& items) {
      std::unique_lock l(mu);
      jobs[d.Key()].push_back(items);
      inside.insert(d.Key());
      cv.notify_all();
      cv.wait(l, [&] { return !held.contains(d.Key()); });
      inside.erase(d.Key());
      cv.notify_all();
    };
  }
  template <typename P>
  bool Until(P p) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 30s, p);
  }
  void Release(const std::string& k) {
    std::lock_guard l(mu);
    held.erase(k);
    cv.notify_all();
  }
};

TEST_F(DeviceKitRedisTest, ReconcilerQueuesAtMostOneJobPerDeviceAndMergesItsItems) {
  TcpDriver driver(1s);
  Fleet fleet(driver);
  EchoPeer peer;
  ASSERT_TRUE(fleet.Add("board1", peer.Addr()));
  ASSERT_TRUE(fleet.Add("board2", peer.Addr()));
  Recorder rec;
  rec.held = {"board1"};
  std::vector<std::string> unknown;
  Reconciler r(
      fleet, {.sync_channel = "dev:sync", .interval = 1h},
      [](const std::string& item) { return item.substr(0, item.find('/')); },
      [] { return std::vector<std::pair<std::string, std::string>>{}; }, rec.Job(),
      [&](const Context&, const std::string& item) { unknown.push_back(item); });
  auto ctx = Context::WithCancel(ctx_);
  auto run = std::async(std::launch::async, [&] { return r.Run(ctx, *rdb_); });
  // Notifications through Redis until the loop has subscribed.
  ASSERT_TRUE(WaitFor([&] {
    (void)rdb_->Publish(ctx_, "dev:sync", "board1/l1");
    std::lock_guard l(rec.mu);
    return rec.inside.contains("board1");
  }));
  for (const char* item : {"board1/l2", "board1/l3", "board1/l2", "board2/l9", "board3/x"})
    r.Notify(ctx_, item);
  // board2 runs beside the held board1; board1 has exactly one job queued.
  ASSERT_TRUE(rec.Until([&] { return rec.jobs.contains("board2"); }));
  EXPECT_EQ(r.Queued(), 1u);
  rec.Release("board1");
  ASSERT_TRUE(rec.Until([&] { return rec.jobs["board1"].size() >= 2 && rec.inside.empty(); }));
  // One more job with every item once, in first-notified order (l1 again
  // when one of the polling publishes came in after the first job started).
  auto second = rec.jobs["board1"][1];
  std::erase(second, "board1/l1");
  EXPECT_EQ(second, (std::vector<std::string>{"board1/l2", "board1/l3"}));
  EXPECT_EQ(unknown, std::vector<std::string>{"board3/x"});
  ctx.Cancel();
  EXPECT_FALSE(run.get());
  fleet.Stop();
}

// Sink is a WebSocket session that keeps what it is sent.
class Sink : public platform::http::WsSession {
 public:
  bool Send(std::string text) override {
    std::lock_guard l(mu_);
    frames_.push_back(std::move(text));
    return true;
  }
  void Close() override { closed_ = true; }
  bool Closed() const override { return closed_; }
  const std::string& RemoteAddr() const override { return addr_; }
  uint64_t Id() const override { return 1; }
  size_t Frames() {
    std::lock_guard l(mu_);
    return frames_.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> frames_;
  std::atomic<bool> closed_{false};
  std::string addr_ = "127.0.0.1:1";
};

TEST_F(DeviceKitRedisTest, SnapshotHubBuildsOnceMoreForEverythingThatArrivedDuringABuild) {
  platform::http::WsHub ws;
  std::mutex mu;
  std::condition_variable cv;
  bool hold = true;
  int building = 0;
  SnapshotHub hub(ws, [&](const Context&) {
    std::unique_lock l(mu);
    ++building;
    cv.notify_all();
    cv.wait(l, [&] { return !hold; });
    return std::string("[]");
  });
  auto sink = std::make_shared<Sink>();
  ASSERT_TRUE(ws.Join(sink));
  auto ctx = Context::WithCancel(ctx_);
  platform::redis::ListenOptions listen;
  listen.channels = {"dev:sync"};
  auto run = std::async(std::launch::async, [&] { return hub.Run(ctx, *rdb_, listen); });
  // The first message starts a build, which stays held.
  ASSERT_TRUE(WaitFor([&] {
    (void)rdb_->Publish(ctx_, "dev:sync", "x");
    std::lock_guard l(mu);
    return building == 1;
  }));
  const uint64_t before = hub.Notified();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(rdb_->Publish(ctx_, "dev:sync", "x"));
  ASSERT_TRUE(WaitFor([&] { return hub.Notified() >= before + 50; }));
  {
    std::lock_guard l(mu);
    hold = false;
    cv.notify_all();
  }
  ASSERT_TRUE(WaitFor([&] { return hub.Builds() == 2 && sink->Frames() == 2; }));
  ctx.Cancel();
  EXPECT_FALSE(run.get());
  EXPECT_EQ(hub.Builds(), 2u) << "fifty changes during one build cause exactly one more";
  EXPECT_TRUE(sink->Closed());
}

}  // namespace
}  // namespace foundation::device
