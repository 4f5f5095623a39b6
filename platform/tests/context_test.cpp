#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/context.hpp"
#include "platform/task_group.hpp"

using namespace std::chrono_literals;
using platform::Context;
using platform::Expected;

TEST(Context, CancelReachesChildrenAndWakesWaiters) {
  auto root = Context::Background();
  auto child = Context::WithCancel(root);
  std::atomic<bool> woke{false};
  std::thread t([&] {
    EXPECT_FALSE(child.WaitFor(10s));
    woke = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(child.Done());
  root.Cancel();
  t.join();
  EXPECT_TRUE(woke);
  ASSERT_TRUE(child.Err());
  EXPECT_EQ(child.Err()->Message(), "context canceled");
  EXPECT_TRUE(child.Err()->IsCanceled());
}

TEST(Context, ChildCancelLeavesParentAlive) {
  auto root = Context::Background();
  auto child = Context::WithCancel(root);
  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(root.Done());
}

TEST(Context, DeadlineEndsWaitsAndIsInherited) {
  auto root = Context::Background();
  auto t = Context::WithTimeout(root, 30ms);
  auto inner = Context::WithTimeout(t, 10s);
  auto start = platform::Clock::now();
  EXPECT_FALSE(inner.WaitFor(10s));
  EXPECT_LT(platform::Clock::now() - start, 5s);
  ASSERT_TRUE(inner.Err());
  EXPECT_EQ(inner.Err()->Message(), "context deadline exceeded");
  EXPECT_TRUE(root.WaitFor(1ms));
}

TEST(TaskGroup, FirstErrorCancelsTheRest) {
  platform::TaskGroup g(Context::Background());
  std::atomic<bool> sibling_stopped{false};
  g.Go("waiter", [&](const Context& ctx) -> Expected<void> {
    ctx.Wait();
    sibling_stopped = true;
    return platform::Fail(*ctx.Err());
  });
  g.Go("failer", [](const Context&) -> Expected<void> {
    std::this_thread::sleep_for(20ms);
    return platform::Fail("api server: address already in use");
  });
  auto err = g.Wait();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "api server: address already in use");
  EXPECT_TRUE(sibling_stopped);
}

TEST(TaskGroup, CleanStopOnParentCancel) {
  auto root = Context::Background();
  platform::TaskGroup g(root);
  g.Go("loop", [](const Context& ctx) -> Expected<void> {
    while (platform::SleepFor(ctx, 5ms)) {
    }
    return platform::Fail(*ctx.Err());
  });
  root.Cancel();
  auto err = g.Wait();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->IsCanceled());
}
