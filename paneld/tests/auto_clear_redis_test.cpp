/*
 * Runs the auto-clear code against a real Redis, first by calling the conditional clear directly
 * and then through scheduled timers. Both tests store a desired state, let a clear with a given
 * generation meet it, and read the key back. A clear takes effect only when the generations match.
 */
#include <gtest/gtest.h>

#include "paneld/src/worker/auto_clear.hpp"
#include "platform/redis.hpp"
#include "tests/support/redis_server.hpp"

namespace paneld::worker {
namespace {

class AutoClearTest : public testsupport::RedisTest {
 protected:
  platform::redis::Client rdb{platform::redis::ParseURL(URL()).value()};
  platform::Context ctx = platform::Context::Background();
};

// The timer clears only the state that set it: a newer request survives.
TEST_F(AutoClearTest, ClearsOnlyTheGenerationThatSetTheTimer) {
  ASSERT_TRUE(rdb.Set(ctx, "display:127.0.0.1:gen", "6"));
  ASSERT_TRUE(
      rdb.Set(ctx, "display:127.0.0.1:desired", R"({"on":true,"text_top":"NEW","generation":6})"));
  // Generation 5 is older than the stored 6, so the result is 0 and the text stays.
  auto g = ClearIfGeneration(ctx, rdb, "127.0.0.1", 5);
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, 0);
  EXPECT_EQ(rdb.Get(ctx, "display:127.0.0.1:desired").value(),
            R"({"on":true,"text_top":"NEW","generation":6})");

  // Now the generations match: the counter goes from 6 to 7, and the cleared state keeps no text.
  g = ClearIfGeneration(ctx, rdb, "127.0.0.1", 6);
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, 7);
  EXPECT_EQ(rdb.Get(ctx, "display:127.0.0.1:desired").value(), R"({"on":false,"generation":7})");

  // Nothing stored: nothing to clear.
  EXPECT_EQ(ClearIfGeneration(ctx, rdb, "127.0.0.2", 1).value(), 0);
}

TEST_F(AutoClearTest, ScheduledTimerFiresOnceAndCancelStopsIt) {
  ASSERT_TRUE(rdb.Set(ctx, "display:127.0.0.1:desired", R"({"on":true,"generation":3})"));
  ASSERT_TRUE(rdb.Set(ctx, "display:127.0.0.2:desired", R"({"on":true,"generation":3})"));
  // Subscribed before any timer starts, since Redis does not keep published messages for later
  // subscribers.
  auto sub = rdb.Subscribe(ctx, {"display:sync"});
  ASSERT_TRUE(sub);
  {
    AutoClear ac(
        std::make_shared<platform::redis::Client>(platform::redis::ParseURL(URL()).value()));
    ac.Schedule("127.0.0.2", std::chrono::hours(1), 3);
    EXPECT_TRUE(ac.Pending("127.0.0.2"));
    ac.Cancel("127.0.0.2");
    EXPECT_FALSE(ac.Pending("127.0.0.2"));
    ac.Schedule("127.0.0.1", std::chrono::milliseconds(1), 3);
    auto m = (*sub)->Receive(ctx, std::chrono::seconds(30));
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->payload, "127.0.0.1");
  }
  // The new generation is 1, not 4: it comes from the gen counter, which this test never set, and
  // not from the stored state.
  EXPECT_EQ(rdb.Get(ctx, "display:127.0.0.1:desired").value(), R"({"on":false,"generation":1})");
  EXPECT_EQ(rdb.Get(ctx, "display:127.0.0.2:desired").value(), R"({"on":true,"generation":3})");
}

}  // namespace
}  // namespace paneld::worker
