// The event side of slotd against running slotsim controllers and a private
// Redis: the poller turning presses into events on the stream, the channel,
// /ws/events and webhooks; unit health; the controller monitor; and that one
// dead unit or one slow controller does not hold up the others.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "platform/json.hpp"
#include "platform/redis.hpp"
#include "slotd/src/apply/apply.hpp"
#include "slotd/src/events/env.hpp"
#include "slotd/src/events/health_scanner.hpp"
#include "slotd/src/events/poller.hpp"
#include "slotd/src/metrics/metrics.hpp"
#include "slotd/tests/events_testing.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/slotsim_process.hpp"
#include "tests/support/ws_client.hpp"

namespace slotd {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::json::Json;
using testkit::Receiver;
using testkit::Service;
using testkit::WaitUntil;
using testsupport::SlotsimProcess;

constexpr auto kLong = 30s;

config::Controller Ctl(const std::string& ip, const SlotsimProcess& sim, int64_t first,
                       int64_t last, std::string device_type = "2Sub_4Count") {
  config::Controller c;
  c.ip = ip;
  c.port = sim.ModbusPort();
  c.start_id = first;
  c.end_id = last;
  c.device_type = std::move(device_type);
  return c;
}

class Events : public testsupport::RedisTest {
 protected:
  config::Config Cfg() { return testkit::QuickConfig(URL()); }

  Context Bg() { return Context::Background(); }
  platform::redis::Client& R() { return *svc_->Deps().rdb; }

  std::optional<Json> Stored(const std::string& key) {
    auto v = R().Get(Bg(), key);
    if (!v) return std::nullopt;
    auto j = platform::json::Parse(*v);
    return j ? std::optional<Json>(*j) : std::nullopt;
  }
  std::vector<Json> Stream(const std::string& key, const std::string& field = "data") {
    std::vector<Json> out;
    auto entries = R().XRange(Bg(), key, "-", "+");
    if (!entries) return out;
    for (const auto& e : *entries) {
      Json j = Json::object();
      for (const auto& [k, v] : e.fields) j[k] = v;
      if (field.empty()) {
        out.push_back(j);
      } else if (j.contains(field)) {
        auto d = platform::json::Parse(j[field].get<std::string>());
        out.push_back(d ? *d : Json());
      }
    }
    return out;
  }
  int64_t Subscribers(const std::string& channel) {
    auto r = R().Do(Bg(), {"PUBSUB", "NUMSUB", channel});
    return r && r->elements.size() == 2 ? r->elements[1].integer : 0;
  }
  static Json SimCounters(const SlotsimProcess& sim) {
    return (*platform::json::Parse(sim.Get("/api/state")))["counters"];
  }
  static uint64_t SimReads(const SlotsimProcess& sim) {
    return SimCounters(sim)["reads"].get<uint64_t>();
  }
  // WaitReadsGrow waits until sim has answered `n` more reads.
  static bool WaitReadsGrow(const SlotsimProcess& sim, uint64_t n) {
    const uint64_t start = SimReads(sim);
    return WaitUntil([&] { return SimReads(sim) >= start + n; }, kLong);
  }
  // PartsFor builds, without starting them, the service's parts for one
  // controller on 127.0.0.1 with units 1..last.
  std::unique_ptr<app::Deps> PartsFor(const SlotsimProcess& sim, int64_t last) {
    auto cfg = Cfg();
    cfg.controllers.push_back(Ctl("127.0.0.1", sim, 1, last));
    cfg.ComputeDurations();
    auto built = app::Build(cfg);
    return built ? std::move(*built) : nullptr;
  }
  bool AllRecorded(const std::string& ip, int first, int last) {
    for (int u = first; u <= last; ++u)
      if (!Stored("ptl:" + ip + ":" + std::to_string(u) + ":actual")) return false;
    return true;
  }

  std::unique_ptr<Service> svc_;
};

TEST_F(Events, PressBecomesOneEventOnEveryRoute) {
  SlotsimProcess sim({.units = "1-3"});
  Receiver hooks;
  auto cfg = Cfg();
  cfg.controllers.push_back(Ctl("127.0.0.1", sim, 1, 3));
  cfg.webhooks.push_back({hooks.URL("/ok/all"), {}});
  svc_ = std::make_unique<Service>(cfg);

  auto sub = R().Subscribe(Bg(), {"ptl:button_events"});
  ASSERT_TRUE(sub);
  testsupport::WsClient ws;
  ASSERT_TRUE(ws.Connect(svc_->Port(), "/ws/events"));
  ASSERT_TRUE(WaitUntil([&] { return Subscribers("ptl:button_events") == 2; }, kLong));
  ASSERT_TRUE(WaitUntil([&] { return svc_->Deps().hub->Clients() == 1; }, kLong));
  ASSERT_TRUE(WaitUntil([&] { return AllRecorded("127.0.0.1", 1, 3); }, kLong));

  // Held across many cycles: one event.
  sim.Post("/api/units/2/press", R"({"button":"led"})");
  auto frame = ws.Receive(kLong);
  ASSERT_TRUE(frame);
  auto f = *platform::json::Parse(*frame);
  EXPECT_EQ(f.begin().key(), "data");
  EXPECT_EQ(f["type"], "button_event");
  EXPECT_EQ(f["data"]["unit"], 2);
  EXPECT_EQ(f["data"]["controller_ip"], "127.0.0.1");
  EXPECT_EQ(f["data"]["button_type"], "led");

  auto msg = sub.value()->Receive(Bg(), kLong);
  ASSERT_TRUE(msg);
  EXPECT_EQ(platform::json::Parse(msg->payload)->at("button_type"), "led");
  ASSERT_TRUE(WaitUntil([&] { return hooks.Count("/ok/all") == 1; }, kLong));
  auto hook = hooks.HitsOf("/ok/all")[0];
  EXPECT_EQ(hook["event"], "button");
  EXPECT_EQ(hook["data"]["event"], "button");
  EXPECT_EQ(hook["data"]["ip"], "127.0.0.1");
  EXPECT_EQ(hook["data"]["unit"], 2);
  EXPECT_EQ(hook["data"]["button_type"], "led");

  // Many full cycles later the held button has still made one event.
  ASSERT_TRUE(WaitReadsGrow(sim, 30));
  auto events = Stream("ptl:events");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["button_type"], "led");
  EXPECT_FALSE(events[0].contains("fun_hold_counter"));
  EXPECT_EQ(R().HGet(Bg(), "ptl:stats:buttons", "127.0.0.1:2:led").value_or(""), "1");

  // The hold counter growing by several steps between readings: one event.
  sim.Post("/api/units/2/release", "{}");
  sim.Post("/api/units/2/hold", R"({"steps":3})");
  ASSERT_TRUE(WaitUntil([&] { return Stream("ptl:events").size() == 2; }, kLong));
  ASSERT_TRUE(WaitReadsGrow(sim, 30));
  events = Stream("ptl:events");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["button_type"], "fun_hold");
  EXPECT_EQ(events[1]["fun_hold_counter"], 3);
  auto held = ws.Receive(kLong);
  ASSERT_TRUE(held);
  EXPECT_EQ(platform::json::Parse(*held)->at("data").at("button_type"), "fun_hold");
}

TEST_F(Events, SixDigitNumbersTakeTheHighRegister) {
  SlotsimProcess sim({.units = "1-2", .device_type = "0Sub_6Count"});
  auto cfg = Cfg();
  cfg.controllers.push_back(Ctl("127.0.0.1", sim, 1, 2, "0Sub_6Count"));
  svc_ = std::make_unique<Service>(cfg);
  ASSERT_TRUE(app::ApplyDesiredState(Bg(), svc_->Deps(), "127.0.0.1", 1, true, 70000, 0, "green"));
  // Forget what the write recorded: what comes back is the poller's reading.
  (void)R().Del(Bg(), {"ptl:127.0.0.1:1:actual"});
  ASSERT_TRUE(WaitUntil([&] { return Stored("ptl:127.0.0.1:1:actual").has_value(); }, kLong));
  auto a = *Stored("ptl:127.0.0.1:1:actual");
  EXPECT_EQ(a["number"], 70000);
  EXPECT_EQ(a["state"], "Activated");
}

TEST_F(Events, ActiveOnlyCyclesReadLitAndUnrecordedUnits) {
  SlotsimProcess sim({.units = "1-3"});
  auto cfg = Cfg();
  cfg.full_poll_interval_ms = 3600 * 1000;  // one full cycle, then active-only ones
  cfg.controllers.push_back(Ctl("127.0.0.1", sim, 1, 3));
  svc_ = std::make_unique<Service>(cfg);
  ASSERT_TRUE(WaitUntil([&] { return AllRecorded("127.0.0.1", 1, 3); }, kLong));
  ASSERT_TRUE(app::ApplyDesiredState(Bg(), svc_->Deps(), "127.0.0.1", 1, true, 5, 0, "red"));

  // The dark unit 3 is not read; the lit unit 1 is.
  sim.Post("/api/units/3/press", R"({"button":"minus"})");
  sim.Post("/api/units/1/press", R"({"button":"arrows"})");
  ASSERT_TRUE(WaitUntil([&] { return Stream("ptl:events").size() == 1; }, kLong));
  ASSERT_TRUE(WaitReadsGrow(sim, 30));
  auto events = Stream("ptl:events");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["unit"], 1);
  EXPECT_EQ(events[0]["button_type"], "arrows");

  // A unit whose record is gone is read in the next cycle.
  (void)R().Del(Bg(), {"ptl:127.0.0.1:3:actual"});
  ASSERT_TRUE(WaitUntil([&] { return Stream("ptl:events").size() == 2; }, kLong));
  EXPECT_EQ(Stream("ptl:events")[1]["unit"], 3);
  EXPECT_EQ(Stream("ptl:events")[1]["button_type"], "minus");
}

// Readings that did not change are not stored again while Redis holds
// them; records lost in Redis (deleted, or Redis emptied) are stored again
// within a few cycles, in full cycles and in active-only ones alike.
TEST_F(Events, RecordsLostInRedisAreStoredAgainInTheNextCycles) {
  for (const bool active_first : {false, true}) {
    SCOPED_TRACE(active_first ? "active-only cycles" : "full cycles");
    SlotsimProcess sim({.units = "1-3"});
    auto cfg = Cfg();
    cfg.active_first_polling = active_first;
    if (active_first) cfg.full_poll_interval_ms = 3600 * 1000;
    cfg.controllers.push_back(Ctl("127.0.0.1", sim, 1, 3));
    svc_ = std::make_unique<Service>(cfg);
    ASSERT_TRUE(WaitUntil([&] { return AllRecorded("127.0.0.1", 1, 3); }, kLong));

    (void)R().Do(Bg(), {"DEL", "ptl:127.0.0.1:2:actual"});
    ASSERT_TRUE(WaitUntil([&] { return AllRecorded("127.0.0.1", 1, 3); }, kLong));
    (void)R().Do(Bg(), {"FLUSHDB"});
    // Back within a hundred cycles of full reads (a poller that only stored
    // them again on its periodic refresh would take some 500 cycles; the
    // margin is for a test thread slowed by a busy machine).
    const uint64_t reads = SimReads(sim);
    ASSERT_TRUE(WaitUntil([&] { return AllRecorded("127.0.0.1", 1, 3); }, kLong));
    EXPECT_LT(SimReads(sim), reads + 300);
    svc_.reset();
  }
}

TEST_F(Events, DemoModeReadsNothing) {
  SlotsimProcess sim({.units = "1-2"});
  auto cfg = Cfg();
  cfg.demo = true;
  cfg.controllers.push_back(Ctl("127.0.0.1", sim, 1, 2));
  svc_ = std::make_unique<Service>(cfg);
  // Two monitor cycles are many poll ticks.
  std::string first;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto s = Stored("ptl:127.0.0.1:status");
        if (s) first = (*s)["last_seen"];
        return s.has_value() && (*s)["online"] == true;
      },
      kLong));
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto s = Stored("ptl:127.0.0.1:status");
        return s && (*s)["last_seen"] != first;
      },
      kLong));
  EXPECT_EQ(SimReads(sim), 0u);
  EXPECT_FALSE(Stored("ptl:127.0.0.1:1:actual"));
}

TEST_F(Events, UnitHealthChangesAreStoredStreamedPublishedAndSent) {
  SlotsimProcess sim({.units = "1"});
  Receiver hooks;
  auto cfg = Cfg();
  cfg.unit_degrade_threshold = 2;
  cfg.unit_unreachable_threshold = 3;
  auto c = Ctl("127.0.0.1", sim, 1, 1);
  c.webhooks.push_back(
      {hooks.URL("/ok/health"), {"unit_degraded", "unit_unreachable", "unit_recovered"}});
  cfg.controllers.push_back(c);
  svc_ = std::make_unique<Service>(cfg);
  testsupport::WsClient ws;
  ASSERT_TRUE(ws.Connect(svc_->Port(), "/ws/events"));
  ASSERT_TRUE(WaitUntil([&] { return Subscribers("ptl:unit_health") == 1; }, kLong));
  ASSERT_TRUE(WaitUntil([&] { return svc_->Deps().hub->Clients() == 1; }, kLong));
  ASSERT_TRUE(WaitUntil([&] { return AllRecorded("127.0.0.1", 1, 1); }, kLong));

  sim.Post("/api/settings", R"({"error_rate":1})");
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto h = Stored("ptl:127.0.0.1:1:health");
        return h && (*h)["status"] == "unreachable";
      },
      kLong));
  sim.Post("/api/settings", R"({"error_rate":0})");
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto h = Stored("ptl:127.0.0.1:1:health");
        return h && (*h)["status"] == "ok";
      },
      kLong));

  auto fails = Stream("ptl:unit_fails", "");
  ASSERT_EQ(fails.size(), 3u);
  EXPECT_EQ(fails[0]["event"], "unit_degraded");
  EXPECT_EQ(fails[0]["fails"], "2");
  EXPECT_EQ(fails[1]["event"], "unit_unreachable");
  EXPECT_EQ(fails[1]["fails"], "3");
  EXPECT_EQ(fails[2]["event"], "unit_recovered");
  EXPECT_EQ(fails[2]["fails"], "0");
  auto h = *Stored("ptl:127.0.0.1:1:health");
  EXPECT_EQ(h["consecutive_fails"], 0);
  EXPECT_TRUE(h.contains("last_ok"));

  for (const char* status : {"degraded", "unreachable", "ok"}) {
    auto frame = ws.Receive(kLong);
    ASSERT_TRUE(frame);
    auto j = *platform::json::Parse(*frame);
    EXPECT_EQ(j["type"], "unit_health");
    EXPECT_EQ(j["status"], status);
    EXPECT_EQ(j["unit"], 1);
  }
  ASSERT_TRUE(WaitUntil([&] { return hooks.Count("/ok/health") == 3; }, kLong));
  auto sent = hooks.HitsOf("/ok/health");
  std::multiset<std::string> names;
  for (auto& s : sent) names.insert(s["event"].get<std::string>());
  EXPECT_EQ(names,
            (std::multiset<std::string>{"unit_degraded", "unit_unreachable", "unit_recovered"}));
  for (auto& s : sent)
    if (s["event"] == "unit_degraded") {
      EXPECT_EQ(s["data"]["consecutive_fails"], 2);
    }
}

// A dead unit (here one the controller does not have) is read once per
// back-off period from the degraded threshold on, not in every cycle.
TEST_F(Events, DeadUnitIsReadOnBackOff) {
  SlotsimProcess sim({.units = "1-2"});
  auto cfg = Cfg();
  cfg.unit_degrade_threshold = 2;
  cfg.unit_unreachable_threshold = 1000;
  cfg.monitor_interval_sec = 3600;  // the back-off period
  cfg.controllers.push_back(Ctl("127.0.0.1", sim, 1, 3));
  svc_ = std::make_unique<Service>(cfg);
  ASSERT_TRUE(WaitUntil(
      [&] { return svc_->Deps().health->Status("127.0.0.1", 3) == std::string("degraded"); },
      kLong));
  ASSERT_TRUE(app::ApplyDesiredState(Bg(), svc_->Deps(), "127.0.0.1", 1, true, 1, 0, "red"));
  const auto before = SimCounters(sim)["exceptions"].get<uint64_t>();
  ASSERT_TRUE(WaitReadsGrow(sim, 60));
  EXPECT_LE(SimCounters(sim)["exceptions"].get<uint64_t>(), before + 1);
}

// The health scan leaves a failing unit alone until its back-off ends, as
// the poller does: a silent unit costs one read per back-off period, not one
// per scan.
TEST_F(Events, HealthScanHonoursTheBackOff) {
  SlotsimProcess sim({.units = "1-2"});
  auto cfg = Cfg();
  cfg.unit_degrade_threshold = 1;
  cfg.unit_unreachable_threshold = 1000;
  cfg.monitor_interval_sec = 3600;  // the back-off period
  cfg.controllers.push_back(Ctl("127.0.0.1", sim, 1, 4));
  cfg.ComputeDurations();
  auto deps = std::move(*app::Build(cfg));
  platform::TaskGroup group(Context::Background());
  app::GoDeviceLoops(group, *deps);
  const auto env = app::EventEnv(*deps);
  const auto exceptions = [&] { return SimCounters(sim)["exceptions"].get<uint64_t>(); };
  const auto before = exceptions();
  events::RunHealthScan(Bg(), env);
  // Units 3 and 4 answer with an exception (twice each: the pool repeats a
  // failed exchange once).
  const auto first = exceptions();
  EXPECT_EQ(first, before + 4);
  EXPECT_EQ(deps->health->Status("127.0.0.1", 3), std::string("degraded"));
  const auto reads = SimReads(sim);
  for (int i = 0; i < 5; ++i) events::RunHealthScan(Bg(), env);
  EXPECT_EQ(exceptions(), first);
  EXPECT_EQ(SimReads(sim), reads + 10);  // the live units are still read
  group.Ctx().Cancel();
  (void)group.Wait();
}

// The health scanner runs in the service on its own period. The poller is
// held to one full cycle an hour and no unit is lit, so after its first
// cycle only scans read the units; with the scanner off nothing does.
TEST_F(Events, HealthScannerReadsEveryUnitOnItsPeriod) {
  for (const int64_t interval : {1, 0}) {
    SCOPED_TRACE("health_scan_interval_sec " + std::to_string(interval));
    SlotsimProcess sim({.units = "1-4"});
    auto cfg = Cfg();
    cfg.full_poll_interval_ms = 3'600'000;
    cfg.health_scan_interval_sec = interval;
    cfg.controllers.push_back(Ctl("127.0.0.1", sim, 1, 4));
    svc_ = std::make_unique<Service>(cfg);
    ASSERT_TRUE(WaitUntil([&] { return SimReads(sim) >= 4; }, kLong));  // the first cycle
    const uint64_t after_first = SimReads(sim);
    if (interval > 0) {
      EXPECT_TRUE(WaitReadsGrow(sim, 8)) << "two scans of four units";
    } else {
      EXPECT_FALSE(WaitUntil([&] { return SimReads(sim) >= after_first + 8; }, 3s));
    }
    svc_.reset();
  }
}

// Each controller has its own cycle: while every read of a slow controller
// runs into its time limit, the other controller's cycles go on.
TEST_F(Events, SlowControllerDoesNotStallAnother) {
  SlotsimProcess fast({.units = "1-2"});
  SlotsimProcess slow({.units = "1-2", .delay_ms = 3000});
  auto cfg = Cfg();
  cfg.unit_degrade_threshold = 1000;  // no back-off: the slow one stays slow
  cfg.unit_unreachable_threshold = 2000;
  cfg.controllers.push_back(Ctl("127.0.0.1", fast, 1, 2));
  cfg.controllers.push_back(Ctl("localhost", slow, 1, 2));
  svc_ = std::make_unique<Service>(cfg);
  auto cycles = [](const std::string& ip) {
    auto s = metrics::Get().ptl_poll_cycle_duration_seconds.With({ip}).Snap();
    return s.cumulative.back();
  };
  ASSERT_TRUE(WaitUntil([&] { return AllRecorded("127.0.0.1", 1, 2); }, kLong));
  // A slow cycle is two units, each two one-second time-outs. From the end
  // of one slow cycle to the end of the next, the fast controller keeps
  // cycling; were it held up by the slow one, it would finish one cycle at
  // most.
  const auto s0 = cycles("localhost");
  ASSERT_TRUE(WaitUntil([&] { return cycles("localhost") > s0; }, kLong));
  const auto s1 = cycles("localhost");
  const auto fast_from = cycles("127.0.0.1");
  ASSERT_TRUE(WaitUntil([&] { return cycles("localhost") > s1; }, kLong));
  EXPECT_GE(cycles("127.0.0.1"), fast_from + 3);

  // A press on the fast controller is reported within the slow one's cycle.
  const auto s2 = cycles("localhost");
  fast.Post("/api/units/2/press", R"({"button":"led"})");
  ASSERT_TRUE(WaitUntil([&] { return Stream("ptl:events").size() == 1; }, kLong));
  EXPECT_LE(cycles("localhost"), s2 + 1);
}

TEST_F(Events, ControllerGoingAwayAndComingBack) {
  SlotsimProcess sim({.units = "1"});
  Receiver hooks;
  auto cfg = Cfg();
  cfg.controllers.push_back(Ctl("127.0.0.1", sim, 1, 1));
  cfg.webhooks.push_back({hooks.URL("/ok/ctl"), {"controller_offline", "controller_online"}});
  // A stale status from an earlier run, and a key a client named alike.
  {
    platform::redis::Client seed(*platform::redis::ParseURL(URL()));
    ASSERT_TRUE(seed.Set(Bg(), "ptl:127.0.0.1:status", R"({"online":false,"last_seen":"x"})"));
    ASSERT_TRUE(seed.Set(Bg(), "ptl:task-7:status", "kept"));
  }
  svc_ = std::make_unique<Service>(cfg);
  auto online = [&](bool want) {
    auto s = Stored("ptl:127.0.0.1:status");
    return s && (*s)["online"] == want;
  };
  auto gauge = [] { return metrics::Get().ptl_controller_online.With({"127.0.0.1"}).Value(); };
  ASSERT_TRUE(WaitUntil([&] { return online(true); }, kLong));
  EXPECT_EQ(gauge(), 1);
  EXPECT_EQ(R().Get(Bg(), "ptl:task-7:status").value_or(""), "kept");
  // The stale offline status was removed first: no "came back" at start-up.
  EXPECT_EQ(hooks.Count("/ok/ctl"), 0u);

  sim.Stop();
  ASSERT_TRUE(WaitUntil([&] { return online(false); }, kLong));
  EXPECT_EQ(gauge(), 0);
  ASSERT_TRUE(WaitUntil([&] { return hooks.Count("/ok/ctl") == 1; }, kLong));
  auto fails = Stream("ptl:fails", "");
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0]["event"], "controller_unreachable");
  EXPECT_EQ(fails[0]["ip"], "127.0.0.1");
  EXPECT_EQ(fails[0]["port"], std::to_string(sim.ModbusPort()));

  sim.Start();
  ASSERT_TRUE(WaitUntil([&] { return online(true); }, kLong));
  EXPECT_EQ(gauge(), 1);
  ASSERT_TRUE(WaitUntil([&] { return hooks.Count("/ok/ctl") == 2; }, kLong));
  auto sent = hooks.HitsOf("/ok/ctl");
  EXPECT_EQ(sent[0]["event"], "controller_offline");
  EXPECT_EQ(sent[0]["data"]["ip"], "127.0.0.1");
  EXPECT_EQ(sent[1]["event"], "controller_online");
  EXPECT_EQ(Stream("ptl:fails", "").size(), 1u);
}

// A reading of a unit that was written while the reading was taken may be
// stale or torn: it is dropped (no store, no event), and the next reading
// counts.
TEST_F(Events, ReadingTakenAcrossAWriteIsDropped) {
  SlotsimProcess sim({.units = "1"});
  auto parts = PartsFor(sim, 1);
  ASSERT_TRUE(parts);
  auto& deps = *parts;
  auto env = app::EventEnv(deps);
  auto view = events::ViewOf(env, "127.0.0.1");
  ASSERT_TRUE(view);
  sim.Post("/api/units/1/press", R"({"button":"led"})");

  // The bus is not running yet: the poller's read waits in the queue while a
  // write begins.
  auto bus = deps.schedulers.Get("127.0.0.1");
  std::thread poll([&] { events::PollController(Bg(), env, *view, events::PollMode::kFull); });
  ASSERT_TRUE(WaitUntil([&] { return bus->QueueLength() == 1; }, kLong));
  deps.prev_cache.NoteWrite("127.0.0.1", 1);
  platform::TaskGroup group(Bg());
  app::GoDeviceLoops(group, deps);
  poll.join();
  EXPECT_FALSE(deps.prev_cache.Get("127.0.0.1", 1));
  EXPECT_FALSE(deps.rdb->Get(Bg(), "ptl:127.0.0.1:1:actual"));
  EXPECT_EQ(deps.rdb->XLen(Bg(), "ptl:events").value_or(-1), 0);

  events::PollController(Bg(), env, *view, events::PollMode::kFull);
  EXPECT_TRUE(deps.prev_cache.Get("127.0.0.1", 1));
  EXPECT_EQ(deps.rdb->XLen(Bg(), "ptl:events").value_or(-1), 1);
  group.Ctx().Cancel();
  group.Wait();
}

// A cycle over more units than the poller queues at once reads each unit
// once, stores every reading and announces each press once, in unit order.
TEST_F(Events, LongCycleStoresEveryReadingAndEachPressOnce) {
  SlotsimProcess sim({.units = "1-70"});
  auto parts = PartsFor(sim, 70);
  ASSERT_TRUE(parts);
  auto& deps = *parts;
  platform::TaskGroup group(Bg());
  app::GoDeviceLoops(group, deps);
  auto env = app::EventEnv(deps);
  auto view = events::ViewOf(env, "127.0.0.1");
  ASSERT_TRUE(view);
  const std::vector<int> pressed{1, 16, 17, 33, 64, 70};
  for (int u : pressed)
    sim.Post("/api/units/" + std::to_string(u) + "/click", R"({"button":"arrows"})");
  const uint64_t reads = SimReads(sim);

  events::PollController(Bg(), env, *view, events::PollMode::kFull);
  EXPECT_EQ(SimReads(sim), reads + 70);
  for (int u = 1; u <= 70; ++u) {
    auto rec = deps.rdb->Get(Bg(), "ptl:127.0.0.1:" + std::to_string(u) + ":actual");
    ASSERT_TRUE(rec) << u;
    EXPECT_TRUE(deps.prev_cache.Get("127.0.0.1", u)) << u;
  }
  auto entries = deps.rdb->XRange(Bg(), "ptl:events", "-", "+");
  ASSERT_TRUE(entries);
  std::vector<int> units;
  for (const auto& e : *entries)
    for (const auto& [k, v] : e.fields)
      if (k == "data") units.push_back((*platform::json::Parse(v))["unit"].get<int>());
  EXPECT_EQ(units, pressed);

  events::PollController(Bg(), env, *view, events::PollMode::kFull);
  EXPECT_EQ(deps.rdb->XLen(Bg(), "ptl:events").value_or(-1), int64_t(pressed.size()));
  group.Ctx().Cancel();
  group.Wait();
}

TEST_F(Events, PressRouteFiresTheButtonWebhook) {
  SlotsimProcess sim({.units = "1"});
  Receiver hooks;
  auto cfg = Cfg();
  auto c = Ctl("127.0.0.1", sim, 1, 1);
  c.webhooks.push_back({hooks.URL("/ok/press"), {"button"}});
  cfg.controllers.push_back(c);
  svc_ = std::make_unique<Service>(cfg, false);
  platform::http::Request req;
  req.method = "POST";
  req.target = req.path = "/press";
  req.body =
      R"({"controller_ip":"127.0.0.1","ptls":[{"unit":1,"number":7,"fun_btn_pressed":true}]})";
  platform::http::Response res;
  api::buildRouter(svc_->Deps())->Dispatch(req, res);
  ASSERT_EQ(res.status, 200);
  ASSERT_TRUE(WaitUntil([&] { return hooks.Count("/ok/press") == 2; }, kLong))
      << hooks.Hits().size();
  std::multiset<std::string> types;
  for (auto& h : hooks.HitsOf("/ok/press")) {
    EXPECT_EQ(h["event"], "button");
    EXPECT_EQ(h["data"]["ip"], "127.0.0.1");
    EXPECT_EQ(h["data"]["number"], 7);
    EXPECT_EQ(h["data"]["fun_hold_counter"], 1);
    types.insert(h["data"]["button_type"].get<std::string>());
  }
  EXPECT_EQ(types, (std::multiset<std::string>{"fun", "fun_hold"}));
}

}  // namespace
}  // namespace slotd
