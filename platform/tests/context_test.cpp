/*
 * Exercises how the end of a Context spreads through derived ones: cancelling a parent ends its
 * child and wakes a waiter, cancelling a child leaves the parent running, and a nested timeout
 * cannot outlast the one around it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/context.hpp"

using namespace std::chrono_literals;
using platform::Context;

TEST(Context, CancelReachesChildrenAndWakesWaiters) {
  auto root = Context::Background();
  auto child = Context::WithCancel(root);
  std::atomic<bool> woke{false};
  std::thread t([&] {
    EXPECT_FALSE(child.WaitFor(10s));
    woke = true;
  });
  // Gives the thread time to block in WaitFor, so the cancel has a real waiter to wake.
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
  // The longer inner limit must yield to the outer 30ms.
  auto inner = Context::WithTimeout(t, 10s);
  auto start = platform::Clock::now();
  EXPECT_FALSE(inner.WaitFor(10s));
  EXPECT_LT(platform::Clock::now() - start, 5s);
  ASSERT_TRUE(inner.Err());
  EXPECT_EQ(inner.Err()->Message(), "context deadline exceeded");
  EXPECT_TRUE(root.WaitFor(1ms));
}
