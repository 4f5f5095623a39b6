// The per-device bus scheduler with steps the tests control: a gate step
// holds the worker, so the order of the queues is seen exactly.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
  void Note(std::string name) {
    std::lock_guard lock(mu);
    journal.push_back(std::move(name));
  }
  std::vector<std::string> Journal() {
    std::lock_guard lock(mu);
    return journal;
  }
  // Items: n items named prefix0.., item `hold` (if any) waits for Open once
  // it has started; item `fail` fails its exchange.
  ItemsCommand Items(std::string prefix, size_t n, bool priority, int hold = -1, int fail = -1) {
    ItemsCommand c;
    c.operation = priority ? "write" : "read";
    c.priority = priority;
    c.outcomes = std::make_shared<ItemOutcomes>(n);
    c.run = [this, prefix, hold, fail](size_t i, Exchanges& ex) -> Expected<void> {
      return ex.Run([&]() -> Expected<void> {
        if (int(i) == hold) {
          held.set_value();
          gate.wait();
        }
        Note(prefix + std::to_string(i));
        if (int(i) == fail) return platform::Fail("device said no");
        return {};
      });
    };
    return c;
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

// Commands of items: writes overtake a long command between two items,
// each item is admitted and counted on its own, and the caller collects
// the outcomes in order with the limits a caller awaiting the items one by
// one would have.

std::vector<Expected<void>> CollectAll(
    ItemOutcomes& o, std::chrono::milliseconds limit,
    std::optional<std::chrono::steady_clock::time_point> until = std::nullopt) {
  std::vector<Expected<void>> out;
  o.Collect(limit, until, platform::Error("late", platform::ErrorKind::kDeadline),
            [&](size_t i, const Expected<void>& r) {
              EXPECT_EQ(i, out.size());
              out.push_back(r);
            });
  return out;
}

TEST(BusItems, WritesOvertakeALongCommandBetweenItemsAndEachItemIsCounted) {
  Rig rig;
  auto reads = rig.Items("r", 5, false, /*hold=*/1, /*fail=*/3);
  auto outcomes = reads.outcomes;
  ASSERT_TRUE(rig.scheduler.EnqueueItems(std::move(reads)));
  rig.held.get_future().wait();
  // Held inside item 1: items 2..4 wait, and so do the two writes.
  EXPECT_EQ(rig.scheduler.QueueLength(), 3u);
  Command w;
  w.operation = "write";
  w.lane = Lane::kPriority;
  w.steps.push_back([&](const Context&) -> Expected<void> {
    rig.Note("w");
    return {};
  });
  auto pending = rig.scheduler.Enqueue(std::move(w));
  ASSERT_TRUE(pending);
  EXPECT_EQ(rig.scheduler.QueueLength(), 4u);
  rig.Open();
  auto got = CollectAll(*outcomes, 10s);
  ASSERT_EQ(got.size(), 5u);
  for (size_t i : {0u, 1u, 2u, 4u}) EXPECT_TRUE(got[i]) << i;
  ASSERT_FALSE(got[3]);
  EXPECT_EQ(got[3].error().Message(), "device said no");
  EXPECT_TRUE(rig.scheduler.Await(*pending));
  EXPECT_EQ(rig.Journal(), (std::vector<std::string>{"r0", "r1", "w", "r2", "r3", "r4"}));
  EXPECT_EQ(rig.requests.With({"dev", "read", "ok"}).Value(), 4);
  EXPECT_EQ(rig.requests.With({"dev", "read", "error"}).Value(), 1);
  EXPECT_EQ(rig.requests.With({"dev", "write", "ok"}).Value(), 1);
  EXPECT_TRUE(WaitUntil([&] { return rig.scheduler.QueueLength() == 0; }));
  EXPECT_EQ(rig.queue.With({"dev"}).Value(), 0);
}

TEST(BusItems, AWindowShowsOnlyThatManyItemsInTheQueueLength) {
  Rig rig;
  auto items = rig.Items("i", 10, true, /*hold=*/0);
  items.window = 3;
  auto outcomes = items.outcomes;
  ASSERT_TRUE(rig.scheduler.EnqueueItems(std::move(items)));
  rig.held.get_future().wait();
  // Item 0 runs; two more of the window wait.
  EXPECT_EQ(rig.scheduler.QueueLength(), 2u);
  EXPECT_EQ(rig.queue.With({"dev"}).Value(), 2);
  rig.Open();
  EXPECT_EQ(CollectAll(*outcomes, 10s).size(), 10u);
  EXPECT_TRUE(WaitUntil([&] { return rig.scheduler.QueueLength() == 0; }));
  EXPECT_EQ(rig.queue.With({"dev"}).Value(), 0);
}

TEST(BusItems, AnItemRefusedAtAdmissionIsNotSentNorCounted) {
  Rig rig;
  auto writes = rig.Items("u", 4, true);
  writes.admit = [](size_t i) -> Expected<void> {
    if (i == 2) return platform::Fail("refused");
    return {};
  };
  auto outcomes = writes.outcomes;
  ASSERT_TRUE(rig.scheduler.EnqueueItems(std::move(writes)));
  auto got = CollectAll(*outcomes, 10s);
  ASSERT_EQ(got.size(), 4u);
  ASSERT_FALSE(got[2]);
  EXPECT_EQ(got[2].error().Message(), "refused");
  EXPECT_EQ(rig.Journal(), (std::vector<std::string>{"u0", "u1", "u3"}));
  EXPECT_EQ(rig.requests.With({"dev", "write", "ok"}).Value(), 3);
}

TEST(BusItems, CollectGivesEachItemItsOwnLimitFromTheOneBefore) {
  // Item 1 is held past the limit: it times out, and item 2, which the
  // held bus cannot reach either, times out a limit later; once the bus
  // moves on, item 3 comes within its own limit.
  Rig rig;
  auto items = rig.Items("i", 4, true, /*hold=*/1);
  auto outcomes = items.outcomes;
  ASSERT_TRUE(rig.scheduler.EnqueueItems(std::move(items)));
  std::vector<Expected<void>> got;
  std::vector<std::chrono::steady_clock::time_point> at;
  std::atomic<size_t> taken{0};
  std::thread opener([&] {
    // Opened once item 2 has timed out.
    WaitUntil([&] { return taken >= 3; }, 20s);
    rig.Open();
  });
  const auto start = std::chrono::steady_clock::now();
  outcomes->Collect(300ms, std::nullopt, platform::Error("late", platform::ErrorKind::kDeadline),
                    [&](size_t, const Expected<void>& r) {
                      got.push_back(r);
                      at.push_back(std::chrono::steady_clock::now());
                      ++taken;
                    });
  opener.join();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(got[0]);
  ASSERT_FALSE(got[1]);
  EXPECT_EQ(got[1].error().Message(), "late");
  ASSERT_FALSE(got[2]);
  EXPECT_EQ(got[2].error().Message(), "late");
  EXPECT_TRUE(got[3]) << got[3].error().Message();
  EXPECT_GE(at[2] - start, 600ms);
}

TEST(BusItems, GroupsOfOutcomesReachTheCallerWhileTheRestAreStillComing) {
  // With wake_every, the caller acts on the first outcomes while the later
  // items have none yet (an apply records the units already written while
  // the bus writes the next ones); without it, it sees nothing until the end.
  for (const size_t every : {size_t{2}, size_t{0}}) {
    SCOPED_TRACE(every);
    ItemOutcomes o(4);
    std::atomic<size_t> taken{0};
    bool first_two_taken_early = false;
    std::thread worker([&] {
      o.Set(0, {});
      o.Set(1, {});
      // Items 2 and 3 come once the first two were taken, or, for a caller
      // woken at the end only, after a while without that.
      first_two_taken_early = WaitUntil([&] { return taken >= 2; }, every ? 20s : 300ms);
      o.Set(2, {});
      o.Set(3, {});
    });
    o.Collect(
        20s, std::nullopt, platform::Error("late", platform::ErrorKind::kDeadline),
        [&](size_t i, const Expected<void>& r) {
          EXPECT_EQ(i, taken);
          EXPECT_TRUE(r);
          ++taken;
        },
        every);
    worker.join();
    EXPECT_EQ(taken, 4u);
    EXPECT_EQ(first_two_taken_early, every != 0);
  }
}

TEST(BusItems, ADeadlineBoundsTheWholeCollection) {
  Rig rig;
  auto items = rig.Items("i", 3, false, /*hold=*/0);
  auto outcomes = items.outcomes;
  ASSERT_TRUE(rig.scheduler.EnqueueItems(std::move(items)));
  rig.held.get_future().wait();
  auto got = CollectAll(*outcomes, 10s, std::chrono::steady_clock::now() + 200ms);
  ASSERT_EQ(got.size(), 3u);
  for (const auto& r : got) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Kind(), platform::ErrorKind::kDeadline);
  }
}

TEST(BusItems, StoppingFailsTheItemsNotReached) {
  auto rig = std::make_unique<Rig>();
  auto items = rig->Items("i", 3, false, /*hold=*/0);
  auto outcomes = items.outcomes;
  ASSERT_TRUE(rig->scheduler.EnqueueItems(std::move(items)));
  auto queued = rig->Items("q", 2, false);
  auto queued_outcomes = queued.outcomes;
  ASSERT_TRUE(rig->scheduler.EnqueueItems(std::move(queued)));
  rig->held.get_future().wait();
  rig->group.Ctx().Cancel();
  auto waiting = CollectAll(*queued_outcomes, 10s);
  for (const auto& r : waiting) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Kind(), platform::ErrorKind::kCanceled);
  }
  rig->Open();
  auto got = CollectAll(*outcomes, 10s);
  EXPECT_TRUE(got[0]);
  for (size_t i : {1u, 2u}) {
    ASSERT_FALSE(got[i]);
    EXPECT_EQ(got[i].error().Kind(), platform::ErrorKind::kCanceled);
  }
  rig.reset();
}

}  // namespace
}  // namespace foundation::bus
