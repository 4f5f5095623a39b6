// The shared desired-state path against a real Redis: a stand-in reconciler
// applies what the request side stores, and races between requests always
// leave the newest state in place.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "foundation/desired_state.hpp"
#include "foundation/tests/desired_testing.hpp"
#include "platform/redis.hpp"
#include "tests/support/redis_server.hpp"

namespace desired = foundation::desired;
using platform::Context;
using namespace std::chrono_literals;

namespace {

using desiredtest::KeysFor;
using desiredtest::Text;

class DesiredStateTest : public testsupport::RedisTest {
 protected:
  void SetUp() override {
    RedisTest::SetUp();
    rdb_ = std::make_unique<platform::redis::Client>(*platform::redis::ParseURL(URL()));
  }

  // StartReconciler applies every desired state announced on the sync channel
  // as a reconciler does: applied = desired, then "ok" on the applied channel.
  void StartReconciler() {
    // Subscribing happens before the thread starts, because pub/sub keeps nothing for late
    // subscribers: a request made right after this method returns could otherwise announce its
    // state to nobody. It also lets a failed subscription stop the test here.
    auto sub = rdb_->Subscribe(ctx_, {"dev:sync"});
    ASSERT_TRUE(sub.has_value());
    reconciler_ = std::thread([this, s = std::move(*sub)]() mutable {
      while (!stop_.Done()) {
        // An empty receive after 200ms only sends the loop back to its check of stop_.
        auto m = s->Receive(stop_, 200ms);
        if (!m) continue;
        auto k = KeysFor(m->payload);
        // The message carries just the device id, and the state is read afresh. Two quick
        // announcements may therefore both find the latest state; the second is then dropped by
        // the generation comparison below.
        auto d = desired::ReadState(stop_, *rdb_, k.desired);
        if (!d) continue;
        auto a = desired::ReadState(stop_, *rdb_, k.applied);
        // Equal generations are skipped too: with 2 applied and 2 desired, nothing is written or
        // announced again.
        if (a && *desired::GenerationOf(*a) >= *desired::GenerationOf(*d)) continue;
        (void)rdb_->Set(stop_, k.applied, *d);
        (void)rdb_->Publish(stop_, k.applied_channel, "ok");
      }
      s->Close();
    });
  }

  // Cancel has to come before join, since the loop runs until stop_ is done. The thread uses rdb_
  // and stop_, so it must end before the members are destroyed. Tests that start no reconciler
  // leave the thread unjoinable.
  void TearDown() override {
    stop_.Cancel();
    if (reconciler_.joinable()) reconciler_.join();
  }

  Context ctx_ = Context::Background();
  Context stop_ = Context::WithCancel(Context::Background());
  std::unique_ptr<platform::redis::Client> rdb_;
  std::thread reconciler_;
};

TEST_F(DesiredStateTest, RequestReturnsTheAppliedStateOfItsGeneration) {
  StartReconciler();
  auto k = KeysFor("a");
  // Each request increments the counter in dev:a:gen, so three calls on a fresh key yield
  // generations 1, 2 and 3.
  for (int64_t want = 1; want <= 3; ++want) {
    auto got = desired::ApplyAndWait(ctx_, *rdb_, k, Text("x"), 10s);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(desired::GenerationOf(*got), want);
  }
}

TEST_F(DesiredStateTest, OlderStateNeverOverwritesNewer) {
  const std::string key = "dev:b:desired";
  struct Step {
    int64_t generation;
    bool stored;
  };
  // Traced against the stored value: 5 goes into an empty key, 4 is older and refused, 5 is equal
  // and also refused, 6 replaces 5. Only a strictly greater generation is stored.
  for (auto [generation, stored] : {Step{5, true}, Step{4, false}, Step{5, false}, Step{6, true}}) {
    auto r = desired::StoreIfNewer(ctx_, *rdb_, key, Text("g")(generation), generation);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, stored) << "generation " << generation;
  }
  EXPECT_EQ(desired::GenerationOf(*rdb_->Get(ctx_, key)), 6);

  // What is not a state with a generation counts as missing.
  for (std::string junk : {"not json", "[]", R"({"generation":"7"})", "{}"}) {
    // The string "7" shows the type matters: read as a number it would beat generation 1, yet the
    // store of 1 must succeed.
    ASSERT_TRUE(rdb_->Set(ctx_, key, junk).has_value());
    EXPECT_TRUE(*desired::StoreIfNewer(ctx_, *rdb_, key, Text("g")(1), 1)) << junk;
  }
}

// The older request stores last: it must not replace the newer state, and
// both requests end with the newer state applied instead of one timing out.
TEST_F(DesiredStateTest, RacingRequestsLeaveTheNewestStateAndBothReturn) {
  StartReconciler();
  auto k = KeysFor("c");
  std::promise<void> newer_done;
  auto newer_done_f = newer_done.get_future().share();
  // Released once the older request has been given its generation, which makes the order certain:
  // older gets 1, newer gets 2.
  std::latch older_has_generation(1);

  // A real thread is required. A deferred call would not start until get(), and the latch wait
  // below would never return.
  auto older = std::async(std::launch::async, [&] {
    return desired::ApplyAndWait(
        ctx_, *rdb_, k,
        [&](int64_t g) {
          older_has_generation.count_down();
          newer_done_f.wait();  // hold the older state back until the newer one is applied
          return Text("older")(g);
        },
        20s);
  });
  older_has_generation.wait();
  auto newer = desired::ApplyAndWait(ctx_, *rdb_, k, Text("newer"), 20s);
  // The newer request has returned by now, so its state is already applied when the older one goes
  // on to store generation 1.
  newer_done.set_value();
  auto older_result = older.get();

  // The checks wait until both requests have ended. Returning before set_value would block in the
  // destructor of the older future, whose thread still waits for the promise.
  ASSERT_TRUE(newer.has_value()) << newer.error().Message();
  ASSERT_TRUE(older_result.has_value()) << older_result.error().Message();
  EXPECT_EQ(desired::GenerationOf(*newer), 2);
  // The older request asked for generation 1 and is answered with the applied generation 2, text
  // included.
  EXPECT_NE(older_result->find("newer"), std::string::npos);
  auto stored = rdb_->Get(ctx_, k.desired);
  EXPECT_EQ(desired::GenerationOf(*stored), 2);
  EXPECT_NE(stored->find("newer"), std::string::npos);
}

TEST_F(DesiredStateTest, NothingAppliedEndsWithApplyTimeoutAndKeepsTheDesiredState) {
  auto k = KeysFor("d");
  // No reconciler runs yet, so nothing writes the applied key and the full 300ms pass.
  auto got = desired::ApplyAndWait(ctx_, *rdb_, k, Text("x"), 300ms);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(desired::IsApplyTimeout(got.error()));
  EXPECT_EQ(got.error().Message(), "apply timeout");
  EXPECT_EQ(desired::GenerationOf(*rdb_->Get(ctx_, k.desired)), 1);

  // A later reconciler still applies it.
  StartReconciler();
  (void)rdb_->Publish(ctx_, "dev:sync", "d");
  // Polls for at most about 10 seconds, 200 rounds of 50ms. The publish above is needed because
  // the request's own announcement went out before this reconciler subscribed.
  for (int i = 0; i < 200 && !rdb_->Get(ctx_, k.applied).has_value(); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(desired::GenerationOf(*rdb_->Get(ctx_, k.applied)), 1);
}

TEST_F(DesiredStateTest, CancelledRequestEndsWithTheContextsError) {
  auto ctx = Context::WithCancel(ctx_);
  auto k = KeysFor("e");
  auto waiter = std::async(std::launch::async,
                           [&] { return desired::ApplyAndWait(ctx, *rdb_, k, Text("x"), 60s); });
  while (!rdb_->Get(ctx_, k.desired).has_value()) std::this_thread::sleep_for(10ms);
  // The desired state is already stored, so the cancellation meets a request that is past its
  // increment and its store.
  ctx.Cancel();
  auto got = waiter.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "context canceled");
  EXPECT_FALSE(desired::IsApplyTimeout(got.error()));
}

TEST_F(DesiredStateTest, RedisGoneIsReportedAsTheStepThatFailed) {
  // A separate server is stopped here, leaving the one behind rdb_ alone.
  testsupport::RedisServer own;
  auto opts = *platform::redis::ParseURL(own.URL());
  platform::redis::Client rdb(opts);
  own.Stop();
  auto got = desired::ApplyAndWait(ctx_, rdb, KeysFor("f"), Text("x"), 1s);
  ASSERT_FALSE(got.has_value());
  // rfind with position 0 tests for a prefix; the text after it comes from the failed Redis call
  // and is not fixed. The increment is the first step, so it is the one named.
  EXPECT_EQ(got.error().Message().rfind("incr generation: ", 0), 0u) << got.error().Message();
  auto set = desired::SetDesired(ctx_, rdb, KeysFor("f"), Text("x"));
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().Message().rfind("incr generation: ", 0), 0u);
}

TEST_F(DesiredStateTest, SetDesiredAnnouncesWithoutWaiting) {
  auto sub = rdb_->Subscribe(ctx_, {"dev:sync"});
  ASSERT_TRUE(sub.has_value());
  auto k = KeysFor("g");
  // With no reconciler running, a call that waited for an applied state could not succeed here.
  EXPECT_EQ(*desired::SetDesired(ctx_, *rdb_, k, Text("x")), 1);
  EXPECT_EQ(*desired::SetDesired(ctx_, *rdb_, k, Text("y")), 2);
  auto m = (*sub)->Receive(ctx_, 5s);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->payload, "g");
  EXPECT_NE(rdb_->Get(ctx_, k.desired)->find("\"y\""), std::string::npos);
}

TEST_F(DesiredStateTest, CleanKeysDeletesOnlyWhatThePatternsMatch) {
  for (std::string key : {"dev:1:desired", "dev:2:desired", "dev:1:applied", "dev:1:history"}) {
    ASSERT_TRUE(rdb_->Set(ctx_, key, "{}").has_value());
  }
  // The last pattern matches no key in this test, which must not hinder the other two.
  desired::CleanKeys(ctx_, *rdb_, {"dev:*:desired", "dev:*:applied", "dev:*:gen"});
  EXPECT_EQ(*rdb_->Exists(ctx_, {"dev:1:desired", "dev:2:desired", "dev:1:applied"}), 0);
  EXPECT_EQ(*rdb_->Exists(ctx_, {"dev:1:history"}), 1);
}

}  // namespace
