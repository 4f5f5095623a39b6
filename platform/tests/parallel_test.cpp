#include "platform/parallel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace platform {
namespace {

TEST(ParallelFor, EveryIndexOnce) {
  for (size_t n : {size_t(0), size_t(1), size_t(2), size_t(17), size_t(1000)}) {
    std::vector<std::atomic<int>> seen(n);
    ParallelFor(n, [&](size_t i) { seen[i].fetch_add(1); });
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(seen[i].load(), 1) << n << " " << i;
  }
}

TEST(ParallelFor, RunsAtOnceButNeverBeyondTheBound) {
  // Every call waits until as many calls as the bound allows run at once,
  // so the test sees both the parallelism and its limit.
  constexpr size_t kWidth = kParallelThreads + 1;  // the pool and the caller
  std::mutex mu;
  std::condition_variable cv;
  size_t running = 0, most = 0, arrived = 0;
  ParallelFor(4 * kWidth, [&](size_t) {
    std::unique_lock lock(mu);
    ++running;
    most = std::max(most, running);
    // The first kWidth calls meet; the rest pass straight through.
    if (++arrived <= kWidth) {
      cv.notify_all();
      cv.wait(lock, [&] { return arrived >= kWidth; });
    }
    --running;
  });
  EXPECT_EQ(most, kWidth);
}

TEST(ParallelFor, NestedLoopsFinishEvenWhenThePoolIsBusy) {
  std::atomic<size_t> total{0};
  std::set<std::thread::id> threads;
  std::mutex mu;
  ParallelFor(3 * kParallelThreads, [&](size_t) {
    ParallelFor(50, [&](size_t) {
      total.fetch_add(1);
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
    });
  });
  EXPECT_EQ(total.load(), 3 * kParallelThreads * 50);
  EXPECT_LE(threads.size(), kParallelThreads + 1);
}

}  // namespace
}  // namespace platform
