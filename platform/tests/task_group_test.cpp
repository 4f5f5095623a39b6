// TaskGroup and TaskSet: tasks that start tasks, errors that stop the
// group, and background tasks that end with their owner.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "platform/task_group.hpp"
#include "platform/task_set.hpp"

using namespace std::chrono_literals;
using platform::Context;

TEST(TaskGroup, TasksStartedWhileWaitingAreJoinedToo) {
  platform::TaskGroup group(Context::Background());
  std::atomic<int> ran{0};
  std::atomic<bool> waiting{false};
  group.Go("starter", [&](const Context&) {
    // The late tasks start once the owner has called Wait.
    while (!waiting) std::this_thread::yield();
    for (int i = 0; i < 20; ++i) {
      group.Go("late", [&](const Context& ctx) {
        ctx.WaitFor(20ms);
        ++ran;
        return platform::Expected<void>{};
      });
    }
    return platform::Expected<void>{};
  });
  waiting = true;
  EXPECT_FALSE(group.Wait().has_value());
  EXPECT_EQ(ran.load(), 20);
}

// The first error ends the group: the other tasks see their context
// cancelled and stop, and Wait returns that error.
TEST(TaskGroup, FirstErrorCancelsTheOthers) {
  platform::TaskGroup group(Context::Background());
  std::atomic<bool> sibling_stopped{false};
  group.Go("waits", [&](const Context& ctx) -> platform::Expected<void> {
    ctx.Wait();
    sibling_stopped = true;
    return platform::Fail(*ctx.Err());
  });
  group.Go("fails", [](const Context&) -> platform::Expected<void> {
    return platform::Fail("api server: address already in use");
  });
  auto err = group.Wait();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "api server: address already in use");
  EXPECT_TRUE(sibling_stopped);
}

TEST(TaskGroup, CleanStopOnParentCancel) {
  auto root = Context::Background();
  platform::TaskGroup group(root);
  group.Go("loop", [](const Context& ctx) -> platform::Expected<void> {
    while (platform::SleepFor(ctx, 5ms)) {
    }
    return platform::Fail(*ctx.Err());
  });
  root.Cancel();
  auto err = group.Wait();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->IsCanceled());
}

TEST(TaskSet, StopCancelsAndWaitsAndFinishedTasksAreReaped) {
  std::atomic<int> done{0};
  {
    platform::TaskSet set;
    for (int i = 0; i < 50; ++i) set.Go([&](const Context&) { ++done; });
    set.Go([&](const Context& ctx) {
      ctx.Wait();  // ends only when the set stops
      ++done;
    });
    set.Stop();
    EXPECT_EQ(done.load(), 51);
    set.Go([&](const Context&) { ++done; });  // ignored once stopped
  }
  EXPECT_EQ(done.load(), 51);
}
