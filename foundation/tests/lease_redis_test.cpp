// The instance lease against a real Redis: one holder at a time, standby
// instances naming it, fencing before the key can expire, hand-over when
// the holder stops.

#include "foundation/lease.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/redis_server.hpp"
#include "tests/support/support.hpp"

namespace foundation {
namespace {

using namespace std::chrono_literals;
using platform::Context;

using testsupport::WaitUntil;

class Lease : public testsupport::RedisTest {
 protected:
  Lease() : rdb_(*platform::redis::ParseURL(URL())) {}

  LeaseOptions Opts(const std::string& id, std::chrono::milliseconds ttl = 3000ms) {
    return {.key = "svc:lease", .ttl = ttl, .instance_id = id, .address = id + ":8000"};
  }
  bool KeyExists() {
    auto n = rdb_.Exists(Context::Background(), {"svc:lease"});
    return n && *n == 1;
  }

  platform::redis::Client rdb_;
};

TEST_F(Lease, OneHolderTheOthersNameIt) {
  InstanceLease a(rdb_, Opts("a")), b(rdb_, Opts("b"));
  EXPECT_FALSE(a.Active());
  a.Step(Context::Background());
  b.Step(Context::Background());
  EXPECT_TRUE(a.Active());
  EXPECT_FALSE(b.Active());
  EXPECT_EQ(b.Holder(), "a:8000");
  // Renewals keep it with the holder, for longer than its lifetime too.
  for (int i = 0; i < 4; ++i) {
    a.Step(Context::Background());
    b.Step(Context::Background());
    EXPECT_TRUE(a.Active());
    EXPECT_FALSE(b.Active());
  }
  // A key that came to hold another instance's value is lost at the next
  // renewal, and its new holder named.
  ASSERT_TRUE(rdb_.Set(Context::Background(), "svc:lease", R"({"id":"c","address":"c:8000"})"));
  a.Step(Context::Background());
  EXPECT_FALSE(a.Active());
  EXPECT_EQ(a.Holder(), "c:8000");
}

// An instance whose renewals stop (Redis away, a stalled process) stops
// counting itself active before its key expires: whenever the key is seen
// gone, the old holder is already inactive, and only then can another
// instance take over.
TEST_F(Lease, AHolderThatCannotRenewStopsBeforeItsKeyExpires) {
  InstanceLease a(rdb_, Opts("a", 600ms)), b(rdb_, Opts("b", 600ms));
  a.Step(Context::Background());
  ASSERT_TRUE(a.Active());
  b.Step(Context::Background());
  EXPECT_FALSE(b.Active());
  ASSERT_TRUE(WaitUntil([&] { return !KeyExists(); }, 30s));
  EXPECT_FALSE(a.Active());
  // Its hold run out, it does not name itself as the holder any more (a
  // standby answer would send callers back to it).
  EXPECT_EQ(a.Holder(), "");
  b.Step(Context::Background());
  EXPECT_TRUE(b.Active());
  EXPECT_EQ(b.Holder(), "b:8000");
}

// Two running instances: one active, the other standing by; when the
// active one stops it gives the key up and the other takes over within a
// round, without waiting for the key to run out.
TEST_F(Lease, RunningInstancesHandOverWhenTheHolderStops) {
  InstanceLease a(rdb_, Opts("a", 30000ms)), b(rdb_, Opts("b", 30000ms));
  std::atomic<int> a_changes = 0;
  a.OnChange([&](bool) { ++a_changes; });
  Context a_ctx = Context::WithCancel(Context::Background());
  Context b_ctx = Context::WithCancel(Context::Background());
  std::thread ta([&] { a.Run(a_ctx); });
  ASSERT_TRUE(WaitUntil([&] { return a.Active(); }, 30s));
  std::thread tb([&] { b.Run(b_ctx); });
  ASSERT_TRUE(WaitUntil([&] { return b.Holder() == "a:8000"; }, 30s));
  EXPECT_FALSE(b.Active());

  a_ctx.Cancel();
  ta.join();
  EXPECT_FALSE(a.Active());
  EXPECT_EQ(a_changes, 2);  // active, then standing by
  // The key lives 30 s; the hand-over comes at b's next round (10 s).
  ASSERT_TRUE(WaitUntil([&] { return b.Active(); }, 25s));
  b_ctx.Cancel();
  tb.join();
  EXPECT_FALSE(KeyExists());
}

}  // namespace
}  // namespace foundation
