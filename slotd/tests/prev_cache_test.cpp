#include "slotd/src/worker/prev_cache.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "slotd/src/apply/assign_tracker.hpp"

namespace slotd {
namespace {

TEST(PrevCache, GetSetInvalidate) {
  worker::PrevCache c;
  EXPECT_FALSE(c.Get("a", 1));
  EXPECT_FALSE(c.HasIP("a"));  // Get creates nothing
  c.EnsureIP("a");
  EXPECT_TRUE(c.HasIP("a"));
  EXPECT_FALSE(c.Get("a", 1));
  ptl::ActualState s = ptl::InactiveState("a", 1);
  s.state = "Activated";
  c.Set("a", 1, s);
  EXPECT_EQ(c.Get("a", 1), s);
  c.Invalidate("a", 1);
  EXPECT_FALSE(c.Get("a", 1));
  c.Invalidate("a", 2);  // nothing there: no effect
  c.Invalidate("b", 2);
  c.Set("b", 3, s);  // creates the table
  EXPECT_TRUE(c.HasIP("b"));
}

TEST(PrevCache, ConcurrentUse) {
  worker::PrevCache c;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&c, t] {
      for (int i = 0; i < 500; ++i) {
        c.Set("ip", i % 10, ptl::InactiveState("ip", i % 10));
        (void)c.Get("ip", t);
        c.Invalidate("ip", (i + t) % 10);
      }
    });
  threads.clear();  // joins
  // Whatever the interleaving, a unit holds either nothing or one whole
  // reading of its own; and the table still takes and gives readings.
  for (int u = 0; u < 10; ++u) {
    auto got = c.Get("ip", u);
    if (got) {
      EXPECT_EQ(*got, ptl::InactiveState("ip", u)) << u;
    }
  }
  c.Set("ip", 3, ptl::InactiveState("ip", 3));
  EXPECT_TRUE(c.Get("ip", 3).has_value());
}

TEST(AssignTracker, StartStopFinish) {
  apply::AssignTracker t;
  EXPECT_TRUE(t.RunningIPs().empty());
  auto job = t.Start("a");
  ASSERT_TRUE(job);
  EXPECT_FALSE(t.Start("a"));  // second start refused
  EXPECT_FALSE(job->ctx.Done());
  EXPECT_TRUE(t.IsRunning("a"));
  EXPECT_FALSE(t.Stop("b"));
  EXPECT_TRUE(t.Stop("a"));
  EXPECT_TRUE(job->ctx.Done());
  EXPECT_FALSE(t.IsRunning("a"));

  // A stopped job that finishes late leaves a newer job's entry alone.
  auto newer = t.Start("a");
  ASSERT_TRUE(newer);
  t.Finish("a", job->id);
  EXPECT_TRUE(t.IsRunning("a"));
  t.Finish("a", newer->id);
  EXPECT_FALSE(t.IsRunning("a"));

  ASSERT_TRUE(t.Start("x"));
  ASSERT_TRUE(t.Start("y"));
  auto ips = t.RunningIPs();
  std::sort(ips.begin(), ips.end());
  EXPECT_EQ(ips, (std::vector<std::string>{"x", "y"}));
  t.Finish("x");
  EXPECT_FALSE(t.IsRunning("x"));
}

}  // namespace
}  // namespace slotd
