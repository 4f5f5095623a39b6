// KeyedRunner: groups run side by side, one group's jobs one after another,
// and notifications for a busy group merge instead of queueing up.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/keyed_runner.hpp"

using foundation::KeyedRunner;
using namespace std::chrono_literals;

namespace {

// Recorder keeps every job's items and lets a test hold chosen groups inside
// their job until released.
struct Recorder {
  // Guards the fields below while jobs run on the runner's threads. WaitUntil evaluates its
  // predicate with it held, so a predicate reads the fields directly and must not call Hold or
  // Release, which would lock it again.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::vector<std::vector<std::string>>> jobs;
  std::set<std::string> held;
  std::set<std::string> inside;
  int concurrent = 0;
  int max_concurrent = 0;

  // The callable captures this, so a Recorder has to outlive its runner; the tests declare it
  // first for that reason.
  KeyedRunner::Job Job() {
    return [this](const platform::Context& ctx, const std::string& group,
                  std::vector<std::string> items) {
      std::unique_lock lock(mu);
      jobs[group].push_back(std::move(items));
      inside.insert(group);
      max_concurrent = std::max(max_concurrent, ++concurrent);
      // Entry is announced before the hold loop, so a test can wait for a group to be inside its
      // job. The loop's timed wait gives mu up, letting other groups in, and wakes each 10 ms
      // because a cancelled context does not signal cv.
      cv.notify_all();
      while (held.count(group) && !ctx.Done()) cv.wait_for(lock, 10ms);
      inside.erase(group);
      --concurrent;
      cv.notify_all();
    };
  }

  template <typename Pred>
  bool WaitUntil(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, pred);
  }
  void Hold(const std::string& g) {
    std::lock_guard lock(mu);
    held.insert(g);
  }
  void Release(const std::string& g) {
    std::lock_guard lock(mu);
    held.erase(g);
    cv.notify_all();
  }
};

TEST(KeyedRunner, BusyGroupMergesNotificationsIntoOneNextJob) {
  Recorder rec;
  KeyedRunner runner("test", 4, rec.Job());
  rec.Hold("board");
  runner.Notify("board", "a");
  // Without this wait the notifications below could still join the first job, leaving one job
  // instead of two.
  ASSERT_TRUE(rec.WaitUntil([&] { return rec.inside.count("board") == 1; }));
  for (int i = 0; i < 1000; ++i) {
    runner.Notify("board", "b");
    runner.Notify("board", "a");
  }
  rec.Release("board");
  ASSERT_TRUE(rec.WaitUntil([&] { return rec.jobs["board"].size() == 2 && rec.inside.empty(); }));
  runner.Stop();
  // The 2000 notifications b, a, b, a... collapse to one entry per item, in order of first
  // arrival: {"b", "a"}.
  const std::vector<std::vector<std::string>> want{{"a"}, {"b", "a"}};
  EXPECT_EQ(rec.jobs["board"], want);
}

TEST(KeyedRunner, StuckGroupDoesNotHoldUpOthers) {
  Recorder rec;
  KeyedRunner runner("test", 4, rec.Job());
  rec.Hold("dead");
  runner.Notify("dead", "x");
  ASSERT_TRUE(rec.WaitUntil([&] { return rec.inside.count("dead") == 1; }));
  for (int round = 1; round <= 3; ++round) {
    runner.Notify("healthy", "y");
    // A job is recorded as it starts, so each round's item has been taken before the next Notify
    // and cannot merge with it.
    ASSERT_TRUE(rec.WaitUntil([&] { return rec.jobs["healthy"].size() == size_t(round); }));
  }
  EXPECT_EQ(rec.jobs["dead"].size(), 1u);
  runner.Stop();  // ends the held job through its context
}

TEST(KeyedRunner, NeverRunsMoreThanItsLimitAndOneJobPerGroup) {
  Recorder rec;
  KeyedRunner runner("test", 2, rec.Job());
  for (const char* g : {"a", "b", "c"}) rec.Hold(g);
  for (const char* g : {"a", "b", "c"}) runner.Notify(g, g);
  ASSERT_TRUE(rec.WaitUntil([&] { return rec.concurrent == 2; }));
  // Group "a" must already be running here: were it waiting, "again" would join its first job and
  // the wait for two would fail.
  runner.Notify("a", "again");
  // Busy counts groups, two running and one waiting; "again" adds no fourth.
  EXPECT_EQ(runner.Busy(), 3u);
  for (const char* g : {"a", "b", "c"}) rec.Release(g);
  ASSERT_TRUE(rec.WaitUntil([&] {
    return rec.jobs["a"].size() == 2 && rec.jobs["b"].size() == 1 && rec.jobs["c"].size() == 1 &&
           rec.inside.empty();
  }));
  runner.Stop();
  EXPECT_EQ(rec.max_concurrent, 2);
}

TEST(KeyedRunner, StopCancelsRunningJobsAndRefusesNewWork) {
  Recorder rec;
  auto runner = std::make_unique<KeyedRunner>("test", 2, rec.Job());
  rec.Hold("g");
  runner->Notify("g", "1");
  ASSERT_TRUE(rec.WaitUntil([&] { return rec.inside.count("g") == 1; }));
  runner->Stop();  // returns only once the held job saw its context end
  EXPECT_TRUE(rec.inside.empty());
  runner->Notify("g", "2");
  // Destroying the runner first rules out a late job when the count is read.
  runner.reset();
  EXPECT_EQ(rec.jobs["g"].size(), 1u);
}

}  // namespace
