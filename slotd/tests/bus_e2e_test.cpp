// The connection pool and the bus scheduler against a running slotsim.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "platform/json.hpp"
#include "platform/metrics.hpp"
#include "platform/task_group.hpp"
#include "slotd/src/bus/scheduler.hpp"
#include "slotd/src/ptl/conn.hpp"
#include "slotd/src/ptl/pool.hpp"
#include "slotd/tests/bus_testing.hpp"
#include "tests/support/slotsim_process.hpp"

namespace slotd {
namespace {

using slotd::testkit::WaitUntil;

using namespace std::chrono_literals;
using testsupport::SlotsimProcess;

constexpr auto kTimeout = std::chrono::milliseconds(1000);

ptl::Endpoint At(const SlotsimProcess& sim, std::string ip = "127.0.0.1") {
  return {std::move(ip), sim.ModbusPort(), ""};
}

platform::Expected<std::vector<uint16_t>> Read(ptl::Pool& pool, const std::string& ip, uint8_t unit,
                                               uint16_t addr, uint16_t count) {
  std::vector<uint16_t> regs;
  auto r = pool.WithConn(ip, [&](ptl::Conn& c) -> platform::Expected<void> {
    auto v = c.ReadRegisters(unit, addr, count);
    if (!v) return std::unexpected(v.error());
    regs = *v;
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return regs;
}

TEST(Conn, ErrorsNameTheRequestAndVersionReadsIdentity) {
  SlotsimProcess sim({.units = "1-3"});
  auto conn = ptl::Conn::Connect(kTimeout, At(sim));
  ASSERT_TRUE(conn) << conn.error().Message();
  auto& c = **conn;
  auto bad = c.ReadRegisters(9, 0, 7);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("read regs unit=9 addr=0 count=7: ", 0), 0u)
      << bad.error().Message();
  const std::vector<uint16_t> one = {1};
  auto wbad = c.WriteRegisters(9, 0, one);
  ASSERT_FALSE(wbad);
  EXPECT_EQ(wbad.error().Message().rfind("write regs unit=9 addr=0: ", 0), 0u);
  // A broadcast is never answered and always reports success.
  const std::vector<uint16_t> zeros(7, 0);
  EXPECT_TRUE(c.WriteRegisters(0, 0, zeros));
  EXPECT_TRUE(c.WriteRegisters(0, 20, zeros));  // refused by every unit, still success

  auto v = c.ReadVersion(2);
  EXPECT_FALSE(v.error);
  EXPECT_EQ(v.timestamp, "2025-01-15T08:30:00Z");
  EXPECT_EQ(v.uid,
            "2025115830"
            "2");
  EXPECT_EQ(v.version, "v1.05 ");
  auto missing = c.ReadVersion(9);
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->Message().rfind("read timestamp+uid: read regs unit=9", 0), 0u);

  const int port = sim.ModbusPort();
  sim.Stop();
  auto refused = ptl::Conn::Connect(kTimeout, {"127.0.0.1", port, ""});
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().Message().rfind("modbus connect 127.0.0.1:" + std::to_string(port) + ": ", 0),
      0u)
      << refused.error().Message();
}

TEST(Pool, UnknownControllerAndDuplicateAdd) {
  SlotsimProcess sim({.units = "1"});
  ptl::Pool pool({At(sim)}, kTimeout, false);
  auto r = pool.WithConn("127.0.0.99", [](ptl::Conn&) -> platform::Expected<void> { return {}; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "modbus: unknown controller 127.0.0.99");
  auto dup = pool.AddController(At(sim));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "controller 127.0.0.1 already in pool");
  EXPECT_TRUE(Read(pool, "127.0.0.1", 1, 0, 7));
  pool.RemoveController("127.0.0.1");
  EXPECT_FALSE(pool.Known("127.0.0.1"));
  pool.RemoveController("127.0.0.1");  // not an error
  EXPECT_EQ(Read(pool, "127.0.0.1", 1, 0, 7).error().Message(),
            "modbus: unknown controller 127.0.0.1");
}

TEST(Pool, ReconnectsAfterTheControllerRestarts) {
  SlotsimProcess sim({.units = "1-2"});
  ptl::Pool pool({At(sim)}, kTimeout, false);
  ASSERT_TRUE(Read(pool, "127.0.0.1", 1, 0, 7));
  sim.Stop();
  auto down = Read(pool, "127.0.0.1", 1, 0, 7);
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().Message().find("modbus reconnect 127.0.0.1 failed: modbus connect"),
            std::string::npos)
      << down.error().Message();
  sim.Start();
  // The pool has no background retry: the next call connects.
  auto up = Read(pool, "127.0.0.1", 2, 1, 1);
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(*up, std::vector<uint16_t>{2});

  // The controller drops the connection between two calls: the caller never
  // sees it, the retry on a fresh connection succeeds.
  sim.Stop();
  sim.Start();
  EXPECT_TRUE(Read(pool, "127.0.0.1", 1, 0, 7));
}

TEST(Pool, ControllerDownAtStartIsConnectedOnFirstUse) {
  SlotsimProcess sim({.units = "1"});
  const auto where = At(sim);
  sim.Stop();
  ptl::Pool pool({where}, kTimeout, false);
  auto r = Read(pool, where.ip, 1, 0, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("modbus connect 127.0.0.1:", 0), 0u) << r.error().Message();
  sim.Start();
  EXPECT_TRUE(Read(pool, where.ip, 1, 0, 1));
}

TEST(Pool, RemoveWaitsForTheRunningOperation) {
  SlotsimProcess sim({.units = "1"});
  ptl::Pool pool({At(sim)}, kTimeout, false);
  std::atomic<bool> finished{false};
  std::promise<void> started;
  std::jthread op([&] {
    (void)pool.WithConn("127.0.0.1", [&](ptl::Conn&) -> platform::Expected<void> {
      started.set_value();
      std::this_thread::sleep_for(300ms);
      finished = true;
      return {};
    });
  });
  started.get_future().wait();
  pool.RemoveController("127.0.0.1");
  EXPECT_TRUE(finished.load());
}

TEST(Pool, IdleConnectionIsClosedWithoutAnotherRequest) {
  SlotsimProcess sim({.units = "1"});
  ptl::Pool pool({At(sim)}, kTimeout, false, /*idle_timeout=*/200ms);
  ASSERT_TRUE(Read(pool, "127.0.0.1", 1, 0, 1));
  ASSERT_TRUE(pool.Connected("127.0.0.1"));
  // Nothing else is asked of the controller: the pool's timer closes it.
  EXPECT_TRUE(WaitUntil([&] { return !pool.Connected("127.0.0.1"); }));
  // The next operation opens a fresh connection.
  EXPECT_TRUE(Read(pool, "127.0.0.1", 1, 0, 1));
  EXPECT_TRUE(pool.Connected("127.0.0.1"));
}

TEST(Scheduler, ReservedUnitIDsAreRefusedBeforeTheBus) {
  SlotsimProcess sim({.units = "1"});
  ptl::Pool pool2({At(sim)}, kTimeout, false);
  bus::Limits limits;
  bus::Scheduler s("127.0.0.1", pool2, 0ns, {}, limits);  // not running: nothing may wait
  auto w = s.SubmitWrite(250, 0, std::vector<uint16_t>(7, 0));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "unit 250 is not a bus address");
  EXPECT_EQ(s.QueueLength(), 0u);  // refused before it was queued
  auto rd = s.SubmitRead(248, 0, 7);
  ASSERT_FALSE(rd);
  EXPECT_EQ(rd.error().Message(), "unit 248 is not a bus address");
}

// SchedulerRig runs one scheduler loop against a slotsim.
struct SchedulerRig {
  explicit SchedulerRig(SlotsimProcess& sim, std::chrono::nanoseconds broadcast_delay = 0ns,
                        bus::Limits limits = {})
      : pool({At(sim)}, std::chrono::milliseconds(2000), false),
        requests(
            registry.NewCounterVec("modbus_requests_total", "r", {"ip", "operation", "status"})),
        duration(
            registry.NewHistogramVec("modbus_request_duration_seconds", "d", {"ip", "operation"})),
        queue(registry.NewGaugeVec("ptl_bus_queue_length", "q", {"ip"})),
        scheduler("127.0.0.1", pool, broadcast_delay, {&requests, &duration, &queue}, limits),
        group(platform::Context::Background()) {
    group.Go("scheduler", [this](const platform::Context& ctx) { return scheduler.Run(ctx); });
  }
  ~SchedulerRig() {
    group.Ctx().Cancel();
    group.Wait();
  }
  platform::metrics::Registry registry;
  ptl::Pool pool;
  platform::metrics::CounterVec& requests;
  platform::metrics::HistogramVec& duration;
  platform::metrics::GaugeVec& queue;
  bus::Scheduler scheduler;
  platform::TaskGroup group;
};

TEST(Scheduler, WritesOvertakeQueuedReads) {
  SlotsimProcess sim({.units = "1-5"});
  SchedulerRig rig(sim);
  // Every read looks at the number unit 3 shows, which the write changes:
  // a read that still sees 0 ran before the write.
  std::atomic<int> before{0}, after{0};
  std::vector<std::jthread> readers;
  {
    testkit::BusGate gate(rig.pool, "127.0.0.1");
    for (int i = 0; i < 20; ++i)
      readers.emplace_back([&] {
        auto r = rig.scheduler.SubmitRead(3, 4, 1);
        ASSERT_TRUE(r) << r.error().Message();
        ((*r)[0] == 0 ? before : after).fetch_add(1);
      });
    // One read is taken up and waits for the bus; the others are queued.
    ASSERT_TRUE(WaitUntil([&] { return rig.scheduler.QueueLength() == 19; }));
    std::jthread writer([&] {
      auto w = rig.scheduler.SubmitWrite(3, 0, {1, 0, 32, 0, 77, 0, 0});
      EXPECT_TRUE(w) << w.error().Message();
    });
    ASSERT_TRUE(WaitUntil([&] { return rig.scheduler.QueueLength() == 20; }));
    gate.Open();
  }
  readers.clear();
  // Only the read in progress when the write came ran before it.
  EXPECT_EQ(before.load(), 1);
  EXPECT_EQ(after.load(), 19);
  EXPECT_EQ(rig.requests.With({"127.0.0.1", "write", "ok"}).Value(), 1);
  EXPECT_EQ(rig.requests.With({"127.0.0.1", "read", "ok"}).Value(), 20);
  EXPECT_EQ(rig.queue.With({"127.0.0.1"}).Value(), 0);
}

TEST(Scheduler, BroadcastKeepsTheBusSilentForTheDelay) {
  SlotsimProcess sim({.units = "1-3"});
  SchedulerRig rig(sim, 400ms);
  auto start = std::chrono::steady_clock::now();
  std::jthread b(
      [&] { EXPECT_TRUE(rig.scheduler.SubmitBroadcast(0, std::vector<uint16_t>(7, 0))); });
  // The device has seen the broadcast: the scheduler now holds the bus.
  ASSERT_TRUE(WaitUntil([&] {
    auto state = platform::json::Parse(sim.Get("/api/state"));
    return state && (*state)["counters"]["broadcasts"].get<int>() > 0;
  }));
  auto w = rig.scheduler.SubmitWrite(1, 0, {1, 0, 32, 0, 1, 0, 0});
  ASSERT_TRUE(w);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 390ms);
  b.join();
  auto snap = rig.duration.With({"127.0.0.1", "broadcast"}).Snap();
  EXPECT_GE(snap.sum, 0.39);
}

// A read still queued when its result limit has passed has nobody waiting
// for it: it is dropped when the bus takes it up, instead of taking bus time.
TEST(Scheduler, ReadsNobodyAwaitsAreDropped) {
  SlotsimProcess sim({.units = "1"});
  bus::Limits quick;
  quick.result_timeout = 200ms;
  SchedulerRig rig(sim, 0ns, quick);
  testkit::BusGate gate(rig.pool, "127.0.0.1");
  // The write is taken up and held at the gate; the reads queue behind it.
  auto write = rig.scheduler.EnqueueWrite(1, 0, std::vector<uint16_t>(7, 0));
  ASSERT_TRUE(write);
  ASSERT_TRUE(WaitUntil([&] { return rig.scheduler.QueueLength() == 0; }));
  auto read = rig.scheduler.EnqueueRead(1, 0, 7);
  ASSERT_TRUE(read);
  auto late = rig.scheduler.AwaitRead(*read);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "scheduler 127.0.0.1: read result timeout");
  gate.Open();
  EXPECT_TRUE(rig.scheduler.Await(*write, bus::Since::kNow));
  auto fresh = rig.scheduler.SubmitRead(1, 0, 7);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(fresh->size(), 7u);
  // Only the fresh read reached the device.
  EXPECT_EQ(rig.requests.With({"127.0.0.1", "read", "ok"}).Value(), 1);
  EXPECT_EQ(rig.requests.With({"127.0.0.1", "read", "error"}).Value(), 0);
}

TEST(Scheduler, QueuedAheadWritesKeepTheirOrderAndChain) {
  SlotsimProcess sim({.units = "1-3", .device_type = "0Sub_6Count"});
  bus::Limits small;
  small.priority_capacity = 4;  // far fewer places than writes
  SchedulerRig rig(sim, 0ns, small);
  std::vector<bus::Pending> pending;
  for (uint16_t n = 1; n <= 40; ++n) {
    auto p = rig.scheduler.EnqueueWrite(static_cast<uint8_t>(1 + n % 3), 0, {1, 0, 32, 0, n, 0, 0},
                                        {{28, {n}}});
    ASSERT_TRUE(p) << p.error().Message();
    pending.push_back(std::move(*p));
  }
  for (auto& p : pending) EXPECT_TRUE(rig.scheduler.Await(p));
  // The last write of each unit is the one it shows, high word included.
  for (uint16_t unit = 1; unit <= 3; ++unit) {
    auto regs = rig.scheduler.SubmitRead(static_cast<uint8_t>(unit), 4, 1);
    auto high = rig.scheduler.SubmitRead(static_cast<uint8_t>(unit), 28, 1);
    ASSERT_TRUE(regs && high);
    const uint16_t last = unit == 1 ? 39 : unit == 2 ? 40 : 38;  // unit 1 + n % 3
    EXPECT_EQ((*regs)[0], last) << unit;
    EXPECT_EQ((*high)[0], last) << unit;
  }
  EXPECT_EQ(rig.requests.With({"127.0.0.1", "write", "ok"}).Value(), 80);

  // A follow-up write is not made when the unit's first write failed.
  auto p = rig.scheduler.EnqueueWrite(9, 0, std::vector<uint16_t>(7, 0), {{28, {0}}});
  ASSERT_TRUE(p);
  EXPECT_FALSE(rig.scheduler.Await(*p));
  EXPECT_EQ(rig.requests.With({"127.0.0.1", "write", "error"}).Value(), 1);
}

// The generic scheduler's queue, limits and stop are tested once, in
// foundation; slotd's layer adds the lanes and names of its commands, which
// the errors carry. A scheduler whose loop never runs keeps every command
// queued.
TEST(Scheduler, LimitErrorsNameTheOperation) {
  SlotsimProcess sim({.units = "1"});
  ptl::Pool pool({At(sim)}, kTimeout, false);
  bus::Limits quick;
  quick.priority_capacity = 1;
  quick.queue_timeout = 100ms;
  quick.result_timeout = 100ms;
  bus::Scheduler s("127.0.0.1", pool, 0ns, {}, quick);
  struct Case {
    std::function<platform::Expected<std::vector<uint16_t>>()> submit;
    std::string want;
    size_t queued_after;
  };
  const std::vector<Case> cases = {
      {[&] { return s.SubmitBroadcast(0, std::vector<uint16_t>(7, 0)); },
       "scheduler 127.0.0.1: broadcast result timeout", 1},
      // The broadcast still fills the priority lane.
      {[&] { return s.SubmitWrite(1, 0, std::vector<uint16_t>(7, 0)); },
       "scheduler 127.0.0.1: write queue timeout", 1},
      // Reads go to the other lane, which has room.
      {[&] { return s.SubmitRead(1, 0, 7); }, "scheduler 127.0.0.1: read result timeout", 2},
  };
  for (const auto& c : cases) {
    auto r = c.submit();
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_EQ(s.QueueLength(), c.queued_after) << c.want;
  }
  // Nothing reached the device.
  auto state = platform::json::Parse(sim.Get("/api/state"));
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["counters"]["writes"], 0);
  EXPECT_EQ((*state)["counters"]["reads"], 0);
}

}  // namespace
}  // namespace slotd
