#include "platform/timer.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;

// Calls records what the timer functions did, in order.
struct Calls {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> order;
  void Add(int v) {
    std::lock_guard lock(mu);
    order.push_back(v);
    cv.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return order.size() >= n; });
  }
};

TEST(TimerTest, FunctionsRunInDeadlineOrder) {
  Calls calls;
  // Registered out of order; the gate holds the first so the rest queue up.
  std::mutex gate;
  gate.lock();
  AfterFunc(0ms, [&] {
    std::lock_guard hold(gate);
    calls.Add(0);
  });
  // Deadlines fixed from one instant, 100 ms apart, so that a stalled test
  // thread between two registrations cannot swap them.
  const auto t0 = std::chrono::steady_clock::now();
  auto at = [&](std::chrono::milliseconds offset) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t0 + offset -
                                                                 std::chrono::steady_clock::now());
  };
  AfterFunc(at(300ms), [&] { calls.Add(3); });
  AfterFunc(at(100ms), [&] { calls.Add(1); });
  AfterFunc(at(200ms), [&] { calls.Add(2); });
  // Every deadline passes while the gate holds the first function.
  std::this_thread::sleep_until(t0 + 350ms);
  gate.unlock();
  ASSERT_TRUE(calls.WaitFor(4));
  EXPECT_EQ(calls.order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(TimerTest, StopPreventsTheCall) {
  Calls calls;
  // Far enough ahead that a stalled test thread cannot miss it.
  Timer stopped = AfterFunc(1h, [&] { calls.Add(1); });
  EXPECT_TRUE(stopped.Active());
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());
  EXPECT_FALSE(stopped.Active());
  AfterFunc(40ms, [&] { calls.Add(2); });
  ASSERT_TRUE(calls.WaitFor(1));
  EXPECT_EQ(calls.order, std::vector<int>{2});
}

// The timer thread sleeps until the earliest deadline; stopping that very
// timer while it sleeps must leave the thread nothing freed to look at when
// it wakes (the sanitizer build catches a stale deadline).
TEST(TimerTest, StoppingTheTimerTheThreadWaitsForIsSafe) {
  Calls calls;
  for (int round = 0; round < 20; ++round) {
    Timer far = AfterFunc(1h, [&] { calls.Add(-1); });
    std::this_thread::sleep_for(2ms);  // let the thread settle on its deadline
    EXPECT_TRUE(far.Stop());
    AfterFunc(1ms, [&] { calls.Add(round); });  // wakes the thread
    ASSERT_TRUE(calls.WaitFor(size_t(round) + 1));
  }
  EXPECT_EQ(calls.order.size(), 20u);
  EXPECT_EQ(calls.order.front(), 0);
}

TEST(TimerTest, StopAfterTheCallReportsFalse) {
  Calls calls;
  Timer t = AfterFunc(0ms, [&] { calls.Add(1); });
  ASSERT_TRUE(calls.WaitFor(1));
  EXPECT_FALSE(t.Stop());
  EXPECT_FALSE(Timer().Stop());  // an empty handle
}

TEST(TimerTest, ManyPendingTimersAllFire) {
  Calls calls;
  constexpr int kN = 2000;
  std::vector<Timer> timers;
  for (int i = 0; i < kN; ++i) timers.push_back(AfterFunc(5ms, [&] { calls.Add(1); }));
  ASSERT_TRUE(calls.WaitFor(kN));
}

}  // namespace
}  // namespace platform
