// The device kit: a serial worker per device, a fleet whose removal never
// waits, a status monitor that holds no thread per device. Devices are real
// loopback peers: an echo peer answers, a full accept queue never does.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <latch>

#include "foundation/device/fleet.hpp"
#include "foundation/device/status_monitor.hpp"
#include "foundation/device/worker.hpp"
#include "foundation/tests/device_support.hpp"
#include "tests/support/blackhole.hpp"
#include "tests/support/full_backlog.hpp"

namespace foundation::device {
namespace {

using devicetest::EchoPeer;
using devicetest::Peer;
using devicetest::TcpDriver;
using devicetest::WaitFor;
using platform::Clock;
using platform::Context;
using platform::Expected;
using namespace std::chrono_literals;

// Gate holds jobs until opened.
class Gate {
 public:
  // The gate stays open for good, so a job that reaches Wait afterwards passes straight through.
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // The predicate covers both a spurious wakeup and an Open that came first. The wait ignores the
  // job's context, so a held job ends only through Open, even after its worker was stopped.
  void Wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Deadlines are absolute points in time, so the time a job spends queued counts against them.
Clock::time_point In(platform::Duration d) { return Clock::now() + d; }

TEST(DeviceWorker, RunsJobsOneAfterAnotherInTheOrderPosted) {
  Worker w("w");
  std::mutex mu;
  std::vector<int> order;
  // inside counts the jobs currently between their two locked sections, and most keeps its highest
  // value; two overlapping jobs would raise it to 2.
  int inside = 0, most = 0;
  std::latch all(20);
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(w.Post(Context::Background(), In(60s), [&, i](const Context&) {
      {
        std::lock_guard l(mu);
        most = std::max(most, ++inside);
        order.push_back(i);
      }
      // The yield happens outside the lock on purpose. Holding mu for the whole job would keep
      // most at 1 even if jobs ran in parallel.
      std::this_thread::yield();
      {
        std::lock_guard l(mu);
        --inside;
      }
      // Counting down comes last because the test may leave, and its locals be destroyed, once the
      // latch reaches zero; w is declared first and so outlives them.
      all.count_down();
    }));
  all.wait();
  EXPECT_EQ(most, 1);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
}

TEST(DeviceWorker, AJobWhoseDeadlinePassedBeforeItsTurnIsSkippedAndItsWaiterTold) {
  Worker w("w");
  Gate gate;
  // Occupies the worker, so that the next job has to sit in the queue until the gate opens.
  ASSERT_TRUE(w.Post(Context::Background(), In(60s), [&](const Context&) { gate.Wait(); }));
  const auto deadline = In(20ms);
  std::promise<std::string> told;
  bool ran = false;
  ASSERT_TRUE(w.Post(
      Context::Background(), deadline, [&](const Context&) { ran = true; },
      [&](const platform::Error& e) { told.set_value(e.Message()); }));
  // The gate may open only after the 20ms are over; otherwise the second job could still start in
  // time and run.
  ASSERT_TRUE(WaitFor([&] { return Clock::now() > deadline; }));
  gate.Open();
  EXPECT_EQ(told.get_future().get(), kDeadlineBeforeStart);
  EXPECT_FALSE(ran);
}

TEST(DeviceWorker, StopDropsTheQueueTellsTheWaitersAndNeverWaitsForTheRunningJob) {
  Worker w("w");
  Gate gate;
  std::promise<void> started;
  std::atomic<bool> saw_stop{false};
  ASSERT_TRUE(w.Post(Context::Background(), In(60s), [&](const Context& ctx) {
    started.set_value();
    gate.Wait();
    saw_stop = ctx.Done();
  }));
  std::promise<std::string> told;
  ASSERT_TRUE(w.Post(
      Context::Background(), In(60s), [](const Context&) {},
      [&](const platform::Error& e) { told.set_value(e.Message()); }));
  // Stop must find the first job running. If that job were still queued, it would be dropped as
  // well and never reach the gate.
  started.get_future().wait();
  w.Stop();  // returns while the first job still runs
  EXPECT_TRUE(w.Busy());
  // The gate is still closed here, so the waiter of the queued job is told without the running job
  // having to finish.
  EXPECT_EQ(told.get_future().get(), kDeviceRemoved);
  EXPECT_EQ(w.Post(Context::Background(), In(60s), [](const Context&) {}).error().Message(),
            kDeviceRemoved);
  // The running job can end only once the gate is open, so this has to precede Join. The job reads
  // its context after the gate, hence after Stop.
  gate.Open();
  w.Join();
  EXPECT_TRUE(saw_stop.load()) << "the running job's context ends with the stop";
  EXPECT_TRUE(w.Finished());
}

TEST(DeviceWorker, TheJobContextCarriesTheCallersCancellationAndTheDeadline) {
  Worker w("w");
  auto caller = Context::WithCancel(Context::Background());
  std::promise<bool> deadline_seen;
  ASSERT_TRUE(w.Post(caller, In(60s), [&](const Context& ctx) {
    // Cancelling from inside the job removes any race: the job is surely running, and its own
    // context must show the caller's cancellation at once.
    caller.Cancel();
    deadline_seen.set_value(ctx.Done() && ctx.Deadline().has_value());
  }));
  EXPECT_TRUE(deadline_seen.get_future().get());
}

class FleetTest : public ::testing::Test {
 protected:
  // Declared before fleet_, which is built on it, so the driver is destroyed after the fleet.
  TcpDriver driver_{30s};  // a dead device holds its job for the whole test
  Fleet fleet_{driver_};
};

TEST_F(FleetTest, KeepsRegistryOrderAndRefusesATwin) {
  EchoPeer peer;
  for (const char* k : {"c", "a", "b"}) ASSERT_TRUE(fleet_.Add(k, peer.Addr()));
  // The refusal is by key; the same address was already accepted for three different keys.
  EXPECT_FALSE(fleet_.Add("a", peer.Addr()));
  std::vector<std::string> keys;
  for (const auto& d : fleet_.List()) keys.push_back(d->Key());
  EXPECT_EQ(keys, (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_TRUE(fleet_.Remove("a"));
  EXPECT_FALSE(fleet_.Remove("a"));
  EXPECT_EQ(fleet_.Size(), 2u);
  // A call to an unregistered key is answered with kNotFound instead of running the function.
  EXPECT_EQ(fleet_
                .Call(Context::Background(), "a", In(5s),
                      [](Connection&) -> Expected<void> { return {}; })
                .error()
                .Kind(),
            platform::ErrorKind::kNotFound);
}

TEST_F(FleetTest, AHealthyDeviceIsServedWhileFortyDeadOnesHoldTheirJobs) {
  testsupport::FullBacklog dead("127.0.0.1");
  EchoPeer peer;
  std::atomic<int> dead_done{0};
  for (int i = 0; i < 40; ++i) {
    const std::string key = "dead" + std::to_string(i);
    ASSERT_TRUE(fleet_.Add(key, Peer{"127.0.0.1", dead.Port()}));
    ASSERT_TRUE(fleet_.Run(
        Context::Background(), key, In(60s), [](Connection&) -> Expected<void> { return {}; },
        [&](Expected<void>) { dead_done++; }));
  }
  ASSERT_TRUE(fleet_.Add("alive", peer.Addr()));
  // The 20s allowed here are shorter than the 30s a dead connect takes to time out, so the call
  // cannot succeed by waiting for a dead device to give up.
  auto r = fleet_.Call(Context::Background(), "alive", In(20s),
                       [&](Connection& c) { return driver_.Probe(Context::Background(), c); });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(dead_done.load(), 0) << "the dead devices are still connecting";
}

TEST_F(FleetTest, RemovalNeverWaitsForTheRunningJobWhichThenCannotWriteItsKeys) {
  testsupport::FullBacklog dead("127.0.0.1");
  auto d = fleet_.Add("dead", Peer{"127.0.0.1", dead.Port()});
  Gate gate;
  std::promise<bool> could_hold;
  std::promise<void> started;
  // Posting straight to the worker skips the connect that a fleet job needs, so this job reaches
  // the gate although the peer never accepts.
  ASSERT_TRUE(d->Jobs().Post(Context::Background(), In(60s), [&](const Context&) {
    started.set_value();
    gate.Wait();
    // Hold is tried only after the gate opens, when the device has been removed, and must then
    // yield nothing. The pointer d keeps the device object alive for this call.
    could_hold.set_value(d->Hold().has_value());
  }));
  started.get_future().wait();
  std::promise<std::string> queued_told;
  ASSERT_TRUE(fleet_.Run(
      Context::Background(), "dead", In(60s), [](Connection&) -> Expected<void> { return {}; },
      [&](Expected<void> r) { queued_told.set_value(r.error().Message()); }));
  EXPECT_TRUE(fleet_.Remove("dead"));  // the job is still held at the gate
  EXPECT_FALSE(fleet_.Has("dead"));
  // Received before the gate opens, which shows that the queued job was dropped by the removal and
  // not after the running job.
  EXPECT_EQ(queued_told.get_future().get(), kDeviceRemoved);
  gate.Open();
  EXPECT_FALSE(could_hold.get_future().get());
}

TEST_F(FleetTest, ACallGivesUpAtItsDeadlineWhileTheDeviceStaysStuck) {
  testsupport::FullBacklog dead("127.0.0.1");
  ASSERT_TRUE(fleet_.Add("dead", Peer{"127.0.0.1", dead.Port()}));
  // The caller's 200ms must end the call, since the driver alone would keep connecting for up to
  // 30s.
  auto r = fleet_.Call(Context::Background(), "dead", In(200ms),
                       [](Connection&) -> Expected<void> { return {}; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind(), platform::ErrorKind::kDeadline);
}

TEST_F(FleetTest, ThreadsStayWithinTheDeviceCountPlusAConstant) {
  testsupport::FullBacklog dead("127.0.0.1");
  // Taken after the dead peer is set up, so that only what the fleet adds is measured.
  const size_t before = devicetest::Threads();
  std::atomic<int> started{0};
  for (int i = 0; i < 200; ++i) {
    const std::string key = "dead" + std::to_string(i);
    ASSERT_TRUE(fleet_.Add(key, Peer{"127.0.0.1", dead.Port()}));
    for (int j = 0; j < 3; ++j)  // a reconcile, a probe, a read: queued, not parallel
      ASSERT_TRUE(fleet_.Run(
          Context::Background(), key, In(60s), [&](Connection&) -> Expected<void> { return {}; },
          [](Expected<void>) {}));
  }
  const size_t during = devicetest::Threads();
  // 600 jobs are posted, three for each of 200 devices, yet at most one thread per device plus 4
  // spare may appear.
  EXPECT_LE(during, before + 200 + 4);
  // Removing them all ends their threads without waiting for the connects.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(fleet_.Remove("dead" + std::to_string(i)));
  // The count below is exact only after Stop. The connects end early because the driver polls in
  // 20ms slices and looks at its context between them.
  fleet_.Stop();
  EXPECT_LE(devicetest::Threads(), before + 4);
}

TEST(StatusMonitor, ProbesEveryDeviceOnceAndABusyDeviceKeepsItsOldStatus) {
  TcpDriver driver(300ms);
  Fleet fleet(driver);
  EchoPeer peer;
  testsupport::Blackhole silent;  // accepts, never answers: the probe times out
  ASSERT_TRUE(fleet.Add("ok", peer.Addr()));
  ASSERT_TRUE(fleet.Add("silent", Peer{"127.0.0.1", silent.Port()}));
  auto busy = fleet.Add("busy", peer.Addr());
  Gate gate;
  // The held job keeps the probe of this device in the queue for the whole first cycle.
  ASSERT_TRUE(
      busy->Jobs().Post(Context::Background(), In(60s), [&](const Context&) { gate.Wait(); }));

  std::vector<std::vector<std::pair<std::string, bool>>> cycles;
  // The silent peer fails after the driver's 300ms, well within the 2s probe_wait, and so gets a
  // result. The busy device's probe cannot even start in that time, so it gets none.
  StatusMonitor mon(
      fleet, driver, {.interval = 1s, .probe_wait = 2s},
      [&](const Context&, const std::vector<ProbeResult>& rs, const std::vector<DevicePtr>& all) {
        // The full device list still holds all three, although the results cover two.
        EXPECT_EQ(all.size(), 3u);
        std::vector<std::pair<std::string, bool>> c;
        for (const auto& r : rs) c.emplace_back(r.device->Key(), r.ok);
        cycles.push_back(c);
      });
  // Calling Cycle directly runs one round on this thread, without the 1s interval, and its results
  // are in cycles when it returns.
  mon.Cycle(Context::Background());
  ASSERT_EQ(cycles.size(), 1u);
  EXPECT_EQ(cycles[0],
            (std::vector<std::pair<std::string, bool>>{{"ok", true}, {"silent", false}}));
  // Once the busy device is free, its probe (queued behind the held job,
  // or the next cycle's) is recorded.
  gate.Open();
  // Each attempt runs a further cycle and looks only at the newest results. A cycle without an
  // entry for the busy device counts as not yet, as does a failed probe.
  ASSERT_TRUE(WaitFor([&] {
    mon.Cycle(Context::Background());
    for (const auto& [k, ok] : cycles.back())
      if (k == "busy") return ok;
    return false;
  }));
}

}  // namespace
}  // namespace foundation::device
