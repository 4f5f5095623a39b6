// The per-device bus scheduler with steps the tests control: a gate step
// holds the worker, so the order of the queues is seen exactly.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/bus/scheduler.hpp"
#include "platform/metrics.hpp"
#include "platform/task_group.hpp"

namespace foundation::bus {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::Expected;

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

// Rig: a running scheduler, a journal of the steps it ran and a gate that
// holds the worker inside a command until opened.
struct Rig {
  explicit Rig(Limits limits = {})
      : requests(registry.NewCounterVec("requests", "r", {"device", "operation", "status"})),
        duration(registry.NewHistogramVec("duration", "d", {"device", "operation"})),
        queue(registry.NewGaugeVec("queue", "q", {"device"})),
        scheduler("dev", {&requests, &duration, &queue}, limits),
        group(Context::Background()) {
    group.Go("scheduler", [this](const Context& ctx) { return scheduler.Run(ctx); });
  }
  ~Rig() {
    Open();
    group.Ctx().Cancel();
    group.Wait();
  }

  Command Logged(std::string op, Lane lane, std::string name) {
    Command c;
    c.operation = std::move(op);
    c.lane = lane;
    c.steps.push_back([this, name](const Context&) -> Expected<void> {
      std::lock_guard lock(mu);
      journal.push_back(name);
      return {};
    });
    return c;
  }
  // Hold queues a command that keeps the worker until Open and returns once
  // the worker is inside it.
  Pending Hold() {
    Command c;
    c.operation = "hold";
    c.lane = Lane::kPriority;
    c.steps.push_back([this](const Context&) -> Expected<void> {
      held.set_value();
      gate.wait();
      return {};
    });
    auto p = scheduler.Enqueue(std::move(c));
    held.get_future().wait();
    return *p;
  }
  void Open() {
    if (!opened.exchange(true)) open.set_value();
  }

  platform::metrics::Registry registry;
  platform::metrics::CounterVec& requests;
  platform::metrics::HistogramVec& duration;
  platform::metrics::GaugeVec& queue;
  Scheduler scheduler;
  platform::TaskGroup group;
  std::mutex mu;
  std::vector<std::string> journal;
  std::promise<void> held;
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::atomic<bool> opened{false};
};

TEST(BusScheduler, PriorityOvertakesQueuedNormalCommands) {
  Rig rig;
  rig.Hold();
  std::vector<Pending> pending;
  for (int i = 0; i < 20; ++i)
    pending.push_back(
        *rig.scheduler.Enqueue(rig.Logged("read", Lane::kNormal, "r" + std::to_string(i))));
  pending.push_back(*rig.scheduler.Enqueue(rig.Logged("write", Lane::kPriority, "w")));
  EXPECT_EQ(rig.scheduler.QueueLength(), 21u);
  rig.Open();
  for (auto& p : pending) EXPECT_TRUE(rig.scheduler.Await(p));
  ASSERT_EQ(rig.journal.size(), 21u);
  EXPECT_EQ(rig.journal[0], "w");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(rig.journal[size_t(i) + 1], "r" + std::to_string(i));
  EXPECT_EQ(rig.requests.With({"dev", "read", "ok"}).Value(), 20);
  EXPECT_EQ(rig.requests.With({"dev", "write", "ok"}).Value(), 1);
  EXPECT_EQ(rig.queue.With({"dev"}).Value(), 0);
}

TEST(BusScheduler, StepsStopAtTheFirstFailureAndEachIsCounted) {
  Rig rig;
  Command c;
  c.operation = "write";
  c.lane = Lane::kPriority;
  int ran = 0;
  c.steps.push_back([&](const Context&) -> Expected<void> {
    ++ran;
    return {};
  });
  c.steps.push_back([&](const Context&) -> Expected<void> {
    ++ran;
    return platform::Fail("device said no");
  });
  c.steps.push_back([&](const Context&) -> Expected<void> {
    ++ran;
    return {};
  });
  auto r = rig.scheduler.Submit(std::move(c));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "device said no");
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(rig.requests.With({"dev", "write", "ok"}).Value(), 1);
  EXPECT_EQ(rig.requests.With({"dev", "write", "error"}).Value(), 1);
}

TEST(BusScheduler, AdmissionIsDecidedWhenTheCommandIsTakenUp) {
  Rig rig;
  rig.Hold();
  std::atomic<bool> allowed{true};
  Command c = rig.Logged("write", Lane::kPriority, "w");
  c.admit = [&]() -> Expected<void> {
    if (!allowed) return platform::Fail("refused");
    return {};
  };
  auto p = rig.scheduler.Enqueue(std::move(c));
  ASSERT_TRUE(p);
  allowed = false;  // after queueing, before the bus takes it up
  rig.Open();
  auto r = rig.scheduler.Await(*p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "refused");
  EXPECT_TRUE(rig.journal.empty());
  EXPECT_EQ(rig.requests.With({"dev", "write", "error"}).Value(), 0);
}

TEST(BusScheduler, QueueLimit) {
  Limits limits;
  limits.priority_capacity = 2;
  limits.queue_timeout = 100ms;
  Rig rig(limits);
  rig.Hold();
  auto a = rig.scheduler.Enqueue(rig.Logged("write", Lane::kPriority, "a"));
  auto b = rig.scheduler.Enqueue(rig.Logged("write", Lane::kPriority, "b"));
  ASSERT_TRUE(a && b);
  auto full = rig.scheduler.Enqueue(rig.Logged("write", Lane::kPriority, "c"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(), "scheduler dev: write queue timeout");
  // The normal lane has its own room.
  auto read = rig.scheduler.Enqueue(rig.Logged("read", Lane::kNormal, "r"));
  ASSERT_TRUE(read);
  rig.Open();
  EXPECT_TRUE(rig.scheduler.Await(*read));
  EXPECT_EQ(rig.journal, (std::vector<std::string>{"a", "b", "r"}));
}

TEST(BusScheduler, ResultLimitCountsFromQueueingOrFromNow) {
  Limits limits;
  limits.result_timeout = 1s;
  Rig rig(limits);
  rig.Hold();
  auto a = rig.scheduler.Enqueue(rig.Logged("write", Lane::kPriority, "a"));
  ASSERT_TRUE(a);
  std::this_thread::sleep_for(1100ms);  // the limit counted from queueing has passed
  auto late = rig.scheduler.Await(*a);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "scheduler dev: write result timeout");
  rig.Open();
  // Counted from now, the same command is still awaited, and it ran.
  EXPECT_TRUE(rig.scheduler.Await(*a, Since::kNow));
  EXPECT_EQ(rig.journal, std::vector<std::string>{"a"});
}

TEST(BusScheduler, StoppingFailsQueuedCommandsAtOnceAndRefusesNewOnes) {
  Rig rig;
  auto hold = rig.Hold();
  std::vector<Pending> pending;
  for (int i = 0; i < 5; ++i)
    pending.push_back(*rig.scheduler.Enqueue(rig.Logged("read", Lane::kNormal, "r")));
  std::future<Expected<void>> waiting = std::async(std::launch::async, [&] {
    return rig.scheduler.Submit(rig.Logged("write", Lane::kPriority, "w"));
  });
  ASSERT_TRUE(WaitUntil([&] { return rig.scheduler.QueueLength() == 6; }));
  rig.group.Ctx().Cancel();
  // The worker is still inside the held command; nobody waits for it.
  for (auto& p : pending) {
    auto r = rig.scheduler.Await(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "context canceled");
  }
  auto w = waiting.get();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "context canceled");
  auto refused = rig.scheduler.Enqueue(rig.Logged("write", Lane::kPriority, "x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "context canceled");
  EXPECT_TRUE(rig.scheduler.Stopped());
  rig.Open();
  EXPECT_TRUE(rig.scheduler.Await(hold));  // the command in progress finishes
  EXPECT_TRUE(rig.journal.empty());
}

TEST(BusScheduler, NeverStartedSchedulerQueuesAndTimesOut) {
  Limits quick;
  quick.result_timeout = 50ms;
  Scheduler s("dev", {}, quick);
  Command c;
  c.operation = "broadcast";
  c.lane = Lane::kPriority;
  auto r = s.Submit(std::move(c));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "scheduler dev: broadcast result timeout");
  EXPECT_EQ(s.QueueLength(), 1u);
  EXPECT_FALSE(s.Stopped());
}

// Posted: the outcomes of posted commands, each given once, by name.
struct Posted {
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> outcomes;  // "ok" or the error text

  Done For(std::string name) {
    return [this, name = std::move(name)](Expected<void> r) {
      std::lock_guard lock(mu);
      outcomes[name].push_back(r ? "ok" : r.error().Message());
    };
  }
  std::vector<std::string> Of(const std::string& name) {
    std::lock_guard lock(mu);
    return outcomes[name];
  }
};

TEST(BusScheduler, PostNeverBlocksAndKeepsBothLimits) {
  Limits limits;
  limits.priority_capacity = 2;
  limits.queue_timeout = 300ms;
  limits.result_timeout = 300ms;
  Rig rig(limits);
  rig.Hold();
  Posted posted;
  // Two fill the lane, two more wait for room without holding this thread.
  for (const char* name : {"a", "b", "c", "d"})
    rig.scheduler.Post(rig.Logged("write", Lane::kPriority, name), posted.For(name));
  EXPECT_EQ(rig.scheduler.QueueLength(), 2u);
  // Still held past both limits: the queued ones miss their result, the
  // waiting ones never got room.
  ASSERT_TRUE(WaitUntil([&] { return posted.Of("d").size() == 1 && posted.Of("b").size() == 1; }));
  EXPECT_EQ(posted.Of("a"), std::vector<std::string>{"scheduler dev: write result timeout"});
  EXPECT_EQ(posted.Of("b"), std::vector<std::string>{"scheduler dev: write result timeout"});
  EXPECT_EQ(posted.Of("c"), std::vector<std::string>{"scheduler dev: write queue timeout"});
  EXPECT_EQ(posted.Of("d"), std::vector<std::string>{"scheduler dev: write queue timeout"});
  rig.Open();
  // The queued ones still run when their turn comes, the others never.
  rig.scheduler.Post(rig.Logged("write", Lane::kPriority, "e"), posted.For("e"));
  ASSERT_TRUE(WaitUntil([&] { return posted.Of("e").size() == 1; }));
  EXPECT_EQ(posted.Of("e"), std::vector<std::string>{"ok"});
  EXPECT_EQ(rig.journal, (std::vector<std::string>{"a", "b", "e"}));
  EXPECT_EQ(posted.Of("a").size(), 1u);  // answered once
}

TEST(BusScheduler, PostedCommandsTakeFreedRoomInOrder) {
  Limits limits;
  limits.priority_capacity = 1;
  Rig rig(limits);
  rig.Hold();
  Posted posted;
  for (const char* name : {"a", "b", "c"})
    rig.scheduler.Post(rig.Logged("write", Lane::kPriority, name), posted.For(name));
  rig.Open();
  ASSERT_TRUE(WaitUntil([&] { return posted.Of("c").size() == 1; }));
  for (const char* name : {"a", "b", "c"})
    EXPECT_EQ(posted.Of(name), std::vector<std::string>{"ok"});
  EXPECT_EQ(rig.journal, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(BusScheduler, PostedCommandsAreAnsweredWhenTheSchedulerStopsOrGoes) {
  Posted posted;
  {
    Rig rig;
    rig.Hold();
    rig.scheduler.Post(rig.Logged("read", Lane::kNormal, "r"), posted.For("queued"));
    rig.group.Ctx().Cancel();
    EXPECT_EQ(posted.Of("queued"), std::vector<std::string>{"context canceled"});
    rig.scheduler.Post(rig.Logged("read", Lane::kNormal, "r"), posted.For("refused"));
    EXPECT_EQ(posted.Of("refused"), std::vector<std::string>{"context canceled"});
  }
  {
    Scheduler never_run("dev");
    Command c;
    c.operation = "write";
    never_run.Post(std::move(c), posted.For("left"));
  }
  EXPECT_EQ(posted.Of("left"), std::vector<std::string>{"context canceled"});
}

}  // namespace
}  // namespace foundation::bus
