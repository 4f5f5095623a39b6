// The device-command routes through the router, with the apply pipeline,
// the pool and the schedulers against a running slotsim and a private
// Redis.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "foundation/telemetry.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/redis.hpp"
#include "platform/task_group.hpp"
#include "slotd/src/api/handlers_device.hpp"
#include "slotd/src/app/build.hpp"
#include "slotd/src/app/deps.hpp"
#include "slotd/src/apply/apply.hpp"
#include "slotd/tests/bus_testing.hpp"
#include "slotd/tests/route_testing.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/slotsim_process.hpp"

namespace slotd {
namespace {

using slotd::testkit::WaitUntil;

using namespace std::chrono_literals;
using platform::json::Json;
using testsupport::SlotsimProcess;

constexpr const char* kIP = "127.0.0.1";

// SnapshotBody: one controller's snapshot lighting units first..last with
// their own number.
std::string SnapshotBody(int64_t seq, int first, int last) {
  std::string units;
  for (int u = first; u <= last; ++u) {
    if (!units.empty()) units += ',';
    units +=
        R"({"unit":)" + std::to_string(u) + R"(,"active":true,"number":)" + std::to_string(u) + "}";
  }
  return R"({"controllers":[{"controller_ip":"127.0.0.1","sequence":)" + std::to_string(seq) +
         R"(,"units":[)" + units + "]}]}";
}

using testkit::Answer;

// Fixture that joins the routes to a simulator process and a private Redis. Start is called by
// each test and not from SetUp, because tests differ in simulator options, demo mode, device type,
// tuning and the number of units. Checks then compare three views: the HTTP answer, the
// simulator's registers and counters, and the keys in Redis.
class DeviceRoutes : public testsupport::RedisTest {
 protected:
  void Start(SlotsimProcess::Options sim_opts = {}, bool demo = false,
             std::string device_type = "2Sub_4Count", app::Tuning tuning = {},
             int64_t end_id = 10) {
    // The simulator has to run first, since its Modbus port goes into the controller entry below.
    sim_ = std::make_unique<SlotsimProcess>(sim_opts);
    config::Config cfg;
    cfg.demo = demo;
    cfg.redis_url = URL();
    cfg.broadcast_delay_ms = 50;
    // One second keeps the tests that stop the simulator short, as their writes run into device
    // errors.
    cfg.modbus_timeout_sec = 1;
    config::Controller c;
    c.ip = kIP;
    c.port = sim_->ModbusPort();
    c.start_id = 1;
    c.end_id = end_id;
    c.device_type = std::move(device_type);
    cfg.controllers.push_back(c);
    cfg.ComputeDurations();
    auto built = app::Build(std::move(cfg), tuning);
    ASSERT_TRUE(built) << built.error().Message();
    deps_ = std::move(*built);
    group_ = std::make_unique<platform::TaskGroup>(platform::Context::Background());
    // The loops use *deps_ and run on the group's context until TearDown cancels it.
    app::GoDeviceLoops(*group_, *deps_);
    router_ = std::make_shared<platform::http::Router>();
    // Access control off, as in a configuration without tokens.
    foundation::access::Routes routes(
        *router_, router_->Group(),
        std::make_shared<foundation::access::Guard>(foundation::access::Settings{},
                                                    foundation::api::ErrorKey::kDetail));
    api::registerDeviceRoutes(routes, *deps_);
  }

  std::shared_ptr<bus::Scheduler> Bus() { return deps_->schedulers.Get(kIP); }

  // Cancels before waiting, as the loops run until their context ends, and waits before the
  // members go away, as the loops use deps_. group_ is still null when a test never got through
  // Start.
  void TearDown() override {
    if (group_) {
      group_->Ctx().Cancel();
      group_->Wait();
    }
  }

  // Hands the request straight to the router object, so an answer reflects the route and the
  // pipeline behind it.
  Answer Call(const std::string& method, const std::string& target, const std::string& body = "") {
    return testkit::Dispatch(*router_, method, target, body);
  }

  // Asks the simulator over its own HTTP interface. What it reports is what reached the device,
  // whatever slotd believes or has stored.
  Json SimUnit(int unit) {
    return *platform::json::Parse(sim_->Get("/api/units/" + std::to_string(unit)));
  }
  Json SimCounters() { return (*platform::json::Parse(sim_->Get("/api/state")))["counters"]; }
  // Returns the first n registers of a unit. In the layouts checked here index 2 follows the
  // colour (Off 0, Green 64, Blue 96, Pink 160), index 4 holds the number and index 5 the sub.
  // Resizing would pad a shorter list with zeros.
  std::vector<uint16_t> SimRegs(int unit, size_t n = 7) {
    auto all = SimUnit(unit)["registers"].get<std::vector<uint16_t>>();
    all.resize(n);
    return all;
  }
  // Reads the state slotd stored for a unit. A missing key gives a null Json, which is how the
  // tests tell "no state was recorded" from "Deactivated".
  Json Actual(int unit) {
    auto v = deps_->rdb->Get(platform::Context::Background(),
                             "ptl:127.0.0.1:" + std::to_string(unit) + ":actual");
    return v ? *platform::json::Parse(*v) : Json();
  }
  std::string Redis(const std::string& cmd) { return testsupport::SharedRedis().Command(cmd); }
  // A missing field and a failed read both come back as an empty string, so comparing with ""
  // means no value was found.
  std::string HGet(const std::string& key, const std::string& field) {
    auto v = deps_->rdb->HGet(platform::Context::Background(), key, field);
    return v ? *v : "";
  }
  std::string Get(const std::string& key) {
    auto v = deps_->rdb->Get(platform::Context::Background(), key);
    return v ? *v : "";
  }

  // Members are destroyed from the last to the first: the router and the task group go before the
  // dependencies they refer to, and the simulator goes last.
  std::unique_ptr<SlotsimProcess> sim_;
  std::unique_ptr<app::Deps> deps_;
  std::unique_ptr<platform::TaskGroup> group_;
  std::shared_ptr<platform::http::Router> router_;
};

TEST_F(DeviceRoutes, TurnOnTurnOffAndClearChangeTheUnits) {
  Start();
  auto a = Call("POST", "/turn_on",
                R"({"controller_ip":"127.0.0.1","commands":[)"
                R"({"unit":2,"number":42,"sub":3,"color":"Green"},)"
                R"({"unit":3,"number":123456,"sub":120,"color":"green"}]})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, Json::object());
  // Number 42 lands at index 4, sub 3 at index 5, and Green is 64 at index 2.
  EXPECT_EQ(SimRegs(2), (std::vector<uint16_t>{1, 0, 64, 0, 42, 3, 0}));
  // Capped on the device, stored as asked; the colour matched without
  // regard to case and is kept in the table's spelling.
  EXPECT_EQ(SimRegs(3), (std::vector<uint16_t>{1, 0, 64, 0, 9999, 99, 0}));
  EXPECT_EQ(Actual(3)["number"], 123456);
  EXPECT_EQ(Actual(3)["color"], "Green");
  EXPECT_EQ(Actual(2)["state"], "Activated");
  EXPECT_EQ(Actual(2)["color"], "Green");
  EXPECT_EQ(HGet("ptl:stats:activations", "127.0.0.1:2"), "1");
  // "Green" and "green" are counted together under the table's spelling, hence 2 here and nothing
  // under the lower-case name. The controller counter below also goes up once per unit, while
  // turn_on_calls goes up once per request.
  EXPECT_EQ(HGet("ptl:stats:colors", "Green"), "2");
  EXPECT_EQ(HGet("ptl:stats:colors", "green"), "");
  EXPECT_EQ(HGet("ptl:stats:controllers", "127.0.0.1"), "2");
  EXPECT_EQ(HGet("ptl:telemetry:usage", "turn_on_calls"), "1");

  a = Call("POST", "/turn_off",
           R"({"controller_ip":"127.0.0.1","commands":[{"unit":2,"number":9}]})");
  EXPECT_EQ(a.status, 200);
  // The number 9 sent along with the switch-off does not reach the device: the registers are all
  // zero.
  EXPECT_EQ(SimRegs(2), std::vector<uint16_t>(7, 0));
  EXPECT_EQ(Actual(2)["state"], "Deactivated");
  EXPECT_FALSE(Actual(2).contains("color"));

  a = Call("GET", "/clear?ip=127.0.0.1");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(SimRegs(3), std::vector<uint16_t>(7, 0));
  // The clear reaches the units as one broadcast, yet the stored state of each of the ten
  // configured units is updated.
  EXPECT_EQ(SimCounters()["broadcasts"], 1);
  for (int u = 1; u <= 10; ++u) EXPECT_EQ(Actual(u)["state"], "Deactivated") << u;

  a = Call("GET", "/clear?ip=127.10.1.1");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body["detail"], "controller 127.10.1.1 not found");
  // Without an ip the clear covers the configured controllers. There is one, so the broadcast
  // count goes from 1 to 2.
  EXPECT_EQ(Call("GET", "/clear").status, 200);
  EXPECT_EQ(SimCounters()["broadcasts"], 2);
}

TEST_F(DeviceRoutes, UnitsOutsideTheListAndUnknownControllers) {
  Start();
  // The configured units run from 1 to 10, so 11 lies just above the range and 0 just below it.
  // Both are passed over and the request still answers 200.
  auto a = Call("POST", "/turn_on",
                R"({"controller_ip":"127.0.0.1","commands":[{"unit":11,"number":1},{"unit":0}]})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(SimCounters()["writes"], 0);
  EXPECT_TRUE(Actual(11).is_null());

  a = Call("POST", "/turn_on", R"({"controller_ip":"127.0.0.9","commands":[{"unit":1}]})");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body["detail"], "controller 127.0.0.9 not found");

  // Calling the pipeline directly shows the error behind the routes. An unknown controller gets
  // the same "not configured" wording here, where /turn_on answers 404 before it reaches a unit.
  auto r =
      app::ApplyDesiredState(platform::Context::Background(), *deps_, kIP, 11, true, 1, 0, "Red");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unit 11 is not configured for controller 127.0.0.1");
  r = app::ApplyDesiredState(platform::Context::Background(), *deps_, "127.0.0.9", 1, true, 1, 0,
                             "Red");
  EXPECT_EQ(r.error().Message(), "unit 1 is not configured for controller 127.0.0.9");
}

// A colour outside the table used to light the unit Blue and answer 200.
TEST_F(DeviceRoutes, ColoursOutsideTheTableAreRefusedBeforeAnyWrite) {
  Start();
  const std::string valid = " (valid colors: Off, Red, Green, Blue, Yellow, Pink, Cyan, White)";
  struct Case {
    std::string route, body, detail;
  };
  // In the first two cases a valid colour comes before the bad one. Since no write may happen, the
  // whole body has to be checked before the first unit is touched. The indexes in the messages
  // count from zero.
  const std::vector<Case> cases = {
      {"/turn_on",
       R"({"controller_ip":"127.0.0.1","commands":[{"unit":1,"color":"Red"},{"unit":2,"color":"Purple"}]})",
       R"(commands[1].color: invalid color "Purple")"},
      {"/bulk/turn_on",
       R"({"controllers":[{"controller_ip":"127.0.0.1","commands":[{"unit":1,"color":"red"}]},)"
       R"({"controller_ip":"127.0.0.1","commands":[{"unit":2,"color":"bleu"}]}]})",
       R"(controllers[1].commands[0].color: invalid color "bleu")"},
      {"/apply",
       R"({"controllers":[{"controller_ip":"127.0.0.1","sequence":1,"units":[)"
       R"({"unit":1,"active":true,"color":"Grey"}]}]})",
       R"(controllers[0].units[0].color: invalid color "Grey")"},
  };
  for (const auto& c : cases) {
    auto a = Call("POST", c.route, c.body);
    EXPECT_EQ(a.status, 400) << c.route;
    EXPECT_EQ(a.body, (Json{{"detail", c.detail + valid}})) << c.route;
  }
  EXPECT_EQ(SimCounters()["writes"], 0);
  for (int u = 1; u <= 2; ++u) EXPECT_TRUE(Actual(u).is_null()) << u;
  // A refused snapshot does not use up its sequence: number 1 was sent, but nothing is recorded as
  // applied.
  EXPECT_EQ(Get("ptl:127.0.0.1:applied_seq"), "");

  // Switching off ignores the colour sent along.
  auto off = Call("POST", "/turn_off",
                  R"({"controller_ip":"127.0.0.1","commands":[{"unit":1,"color":"Purple"}]})");
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.body, Json::object());
  // Any case of the eight names, "Off" included, is accepted.
  auto on = Call("POST", "/bulk/turn_on",
                 R"({"controllers":[{"controller_ip":"127.0.0.1","commands":[)"
                 R"({"unit":1,"color":"pInK"},{"unit":2,"color":"OFF"}]}]})");
  EXPECT_EQ(on.status, 200);
  EXPECT_EQ(on.body, Json::object());
  // Pink is written as 160 and Off as 0. "pInK" is stored as "Pink" below, the spelling of the
  // table.
  EXPECT_EQ(SimRegs(1)[2], 160);
  EXPECT_EQ(SimRegs(2)[2], 0);
  EXPECT_EQ(Actual(1)["color"], "Pink");
}

// The lighting routes answer 200 whatever happened to single units, and list
// the writes that failed so that callers can tell.
TEST_F(DeviceRoutes, FailedWritesAreListedInTheAnswer) {
  Start();
  const std::string notConfigured = "unit 11 is not configured for controller 127.0.0.1";
  struct Case {
    std::string route, body;
    // Holds the expected "failed" list in the order of the request. Null stands for an answer of
    // {} with no such member at all.
    Json failed;  // null: every write went through
  };
  // The cases run in order against the same simulator and state. Unit 11 is outside the list; with
  // {"unit":11},{"unit":2} only 11 is reported, so one bad unit does not stop the one after it.
  const std::vector<Case> cases = {
      {"/turn_on", R"({"controller_ip":"127.0.0.1","commands":[{"unit":1},{"unit":2}]})", Json()},
      {"/turn_on", R"({"controller_ip":"127.0.0.1","commands":[{"unit":11},{"unit":2}]})",
       Json::array({{{"controller_ip", kIP}, {"unit", 11}, {"error", notConfigured}}})},
      {"/turn_off", R"({"controller_ip":"127.0.0.1","commands":[{"unit":2},{"unit":11}]})",
       Json::array({{{"controller_ip", kIP}, {"unit", 11}, {"error", notConfigured}}})},
      {"/bulk/turn_on",
       R"({"controllers":[{"controller_ip":"127.0.0.1","commands":[{"unit":11},{"unit":3}]},)"
       R"({"controller_ip":"127.0.0.9","commands":[{"unit":1}]}]})",
       Json::array({{{"controller_ip", kIP}, {"unit", 11}, {"error", notConfigured}},
                    {{"controller_ip", "127.0.0.9"},
                     {"unit", 1},
                     {"error", "unit 1 is not configured for controller 127.0.0.9"}}})},
      {"/bulk/turn_off",
       R"({"controllers":[{"controller_ip":"127.0.0.1","commands":[{"unit":3},{"unit":11}]}]})",
       Json::array({{{"controller_ip", kIP}, {"unit", 11}, {"error", notConfigured}}})},
      {"/bulk/clear", R"({"controller_ips":["127.0.0.1","127.0.0.9"]})",
       Json::array({{{"controller_ip", "127.0.0.9"},
                     {"unit", 0},
                     {"error", "controller 127.0.0.9 not found"}}})},
      {"/bulk/clear", R"({"controller_ips":["127.0.0.1"]})", Json()},
  };
  for (const auto& c : cases) {
    auto a = Call("POST", c.route, c.body);
    EXPECT_EQ(a.status, 200) << c.route << " " << c.body;
    const Json want = c.failed.is_null() ? Json::object() : Json{{"failed", c.failed}};
    EXPECT_EQ(a.body, want) << c.route << " " << c.body;
  }

  // A controller that does not answer: every unit asked for is listed with
  // the device's error.
  sim_->Stop();
  for (const std::string route : {"/turn_on", "/turn_off", "/bulk/clear"}) {
    const std::string body =
        route == "/bulk/clear"
            ? R"({"controller_ips":["127.0.0.1"]})"
            : R"({"controller_ip":"127.0.0.1","commands":[{"unit":1},{"unit":2}]})";
    auto a = Call("POST", route, body);
    EXPECT_EQ(a.status, 200) << route;
    const Json failed = a.body.value("failed", Json::array());
    // A clear is a single operation for the controller, so its failure is reported once under unit
    // 0. The other two routes list units 1 and 2 separately.
    const std::vector<int> units =
        route == "/bulk/clear" ? std::vector<int>{0} : std::vector<int>{1, 2};
    ASSERT_EQ(failed.size(), units.size()) << route << ": " << a.body.dump();
    for (size_t i = 0; i < units.size(); ++i) {
      EXPECT_EQ(failed[i]["controller_ip"], kIP) << route;
      EXPECT_EQ(failed[i]["unit"], units[i]) << route;
      EXPECT_FALSE(failed[i].value("error", "").empty()) << route;
    }
  }
}

TEST_F(DeviceRoutes, MalformedBodiesWriteNothing) {
  Start();
  const std::vector<std::string> routes = {"/turn_on",       "/turn_off",   "/bulk/turn_on",
                                           "/bulk/turn_off", "/bulk/clear", "/apply",
                                           "/press",         "/ptls",       "/bulk/ptls"};
  // What each route answers to each body, one letter per route in the order
  // above: J 400 "invalid json" (no JSON record, or a member of the wrong
  // type); N 404 "controller  not found" and I 400 "invalid IP addr" (the
  // record of another route: unknown members are ignored and missing ones
  // are empty, so it reaches the route's own checks); . 200 with nothing
  // to write.
  struct Case {
    std::string body, want;
  };
  // Reading a row: "JJ....JI." for {"controller_ip":5} means /turn_on and /turn_off refuse the
  // number, the three bulk routes and /apply ignore the member, /press refuses it, /ptls finds its
  // ip empty, and /bulk/ptls has nothing to do.
  const std::vector<Case> cases = {
      {"", "JJJJJJJJJ"},
      {"{", "JJJJJJJJJ"},
      {"[]", "JJJJJJJJJ"},
      {"\"x\"", "JJJJJJJJJ"},
      {R"({"controller_ip":5})", "JJ....JI."},
      {R"({"controller_ip":"127.0.0.1","commands":[{"unit":"2"}]})", "JJ.....I."},
      {R"({"controller_ip":"127.0.0.1","commands":[{"unit":2.5}]})", "JJ.....I."},
      {R"({"controller_ip":"127.0.0.1","commands":[{"unit":1e40}]})", "JJ.....I."},
      {R"({"controller_ip":"127.0.0.1","commands":[{"unit":99999999999999999999}]})", "JJ.....I."},
      {R"({"controllers":{"controller_ip":"127.0.0.1"}})", "NNJJ.J.I."},
      {R"({"controllers":[{"controller_ip":"127.0.0.1","sequence":"1","units":[{"unit":1}]}]})",
       "NN...J.I."},
      {R"({"controllers":[{"controller_ip":"127.0.0.1","sequence":1,"units":[{"unit":1,"active":1}]}]})",
       "NN...J.I."},
      {R"({"controller_ip":"127.0.0.1","ptls":[{"unit":1,"led_btn_pressed":"yes"}]})", "......JI."},
      {R"({"ip":"127.0.0.1","ptl_ids":["1"]})", "NN.....J."},
      {R"({"controller_ips":[1]})", "NN..J..I."},
  };
  // The letter for a route is found by its position, so a route added to the list needs a letter
  // at the same place in every row. A row that is too short would fall through to the default
  // branch and expect 200.
  for (const auto& c : cases)
    for (size_t r = 0; r < routes.size(); ++r) {
      const std::string& route = routes[r];
      auto a = Call("POST", route, c.body);
      const std::string detail = a.body.is_object() ? a.body.value("detail", "") : "";
      const std::string where = route + " " + c.body;
      switch (c.want[r]) {
        case 'J':
          EXPECT_EQ(a.status, 400) << where;
          EXPECT_EQ(detail, "invalid json") << where;
          break;
        case 'N':
          EXPECT_EQ(a.status, 404) << where;
          EXPECT_EQ(detail, "controller  not found") << where;
          break;
        case 'I':
          EXPECT_EQ(a.status, 400) << where;
          EXPECT_EQ(detail, "invalid IP addr") << where;
          break;
        default:
          EXPECT_EQ(a.status, 200) << where;
      }
    }
  // The last body has a "commands" member, which /apply does not read, so /apply answers 200 to it
  // while /turn_on fails on the unit "x".
  for (const auto& body : {"{", "", "[]", R"({"commands":[{"unit":"x"}]})"}) {
    EXPECT_EQ(Call("POST", "/turn_on", body).status, 400) << body;
    EXPECT_EQ(Call("POST", "/apply", body).status,
              body == std::string(R"({"commands":[{"unit":"x"}]})") ? 200 : 400)
        << body;
  }
  // The rows that answer 200 are covered as well: none of the bodies may cause a write, a
  // broadcast or a stored state.
  EXPECT_EQ(SimCounters()["writes"], 0);
  EXPECT_EQ(SimCounters()["broadcasts"], 0);
  for (int u = 1; u <= 10; ++u) EXPECT_TRUE(Actual(u).is_null()) << u;
}

TEST_F(DeviceRoutes, SnapshotsAreSequenced) {
  Start();
  // Unit 77 is not configured, so a fresh snapshot from this helper reports two units written out
  // of three.
  auto apply = [&](int64_t seq, int number) {
    return Call("POST", "/apply",
                R"({"controllers":[{"controller_ip":"127.0.0.1","sequence":)" +
                    std::to_string(seq) + R"(,"units":[{"unit":1,"active":true,"number":)" +
                    std::to_string(number) +
                    R"(,"color":"Red"},{"unit":2,"active":true},{"unit":77,"active":true}]}]})");
  };
  auto a = apply(5, 11);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(
      a.body,
      *platform::json::Parse(
          R"({"controllers":[{"controller_ip":"127.0.0.1","applied_sequence":5,"units_written":2}]})"));
  EXPECT_EQ(SimRegs(1)[4], 11);
  EXPECT_EQ(SimRegs(2)[2], 96);  // no colour given: written as Blue
  // An equal sequence is refused just like a lower one. Both answers repeat the sequence in force,
  // 5, and not the one that was sent.
  for (int64_t stale : {5, 3}) {
    a = apply(stale, 99);
    EXPECT_EQ(
        a.body["controllers"][0],
        *platform::json::Parse(
            R"({"controller_ip":"127.0.0.1","applied_sequence":5,"units_written":0,"rejected":true})"));
  }
  // The refused snapshots carried the number 99; the unit still shows 11 from sequence 5.
  EXPECT_EQ(SimRegs(1)[4], 11);
  // Sequences need to rise but may leave gaps: 7 is accepted straight after 5.
  a = apply(7, 12);
  EXPECT_EQ(a.body["controllers"][0]["applied_sequence"], 7);
  EXPECT_EQ(SimRegs(1)[4], 12);
  EXPECT_EQ(Get("ptl:127.0.0.1:applied_seq"), "7");

  // Controllers of one snapshot are handled separately. The unknown one gets an error in its own
  // entry, and the other still moves to sequence 8 although its list of units is empty.
  a = Call("POST", "/apply",
           R"({"controllers":[{"controller_ip":"127.0.10.1","sequence":1,"units":[]},)"
           R"({"controller_ip":"127.0.0.1","sequence":8,"units":[]}]})");
  EXPECT_EQ(
      a.body,
      *platform::json::Parse(
          R"({"controllers":[{"controller_ip":"127.0.10.1","applied_sequence":0,"units_written":0,"error":"controller 127.0.10.1 not found"},)"
          R"({"controller_ip":"127.0.0.1","applied_sequence":8,"units_written":0}]})"));
  EXPECT_EQ(Call("POST", "/apply", R"({"controllers":[]})").body,
            *platform::json::Parse(R"({"controllers":[]})"));
}

// A stored configuration may name unit 0; in a snapshot it is refused as a
// single write is, never sent as a broadcast that would light every unit.
TEST_F(DeviceRoutes, UnitZeroOfASnapshotIsRefusedNotBroadcast) {
  Start();
  {
    // The device loops are already running, so the configuration is changed under its mutex.
    // Lowering start_id to 0 puts unit 0 inside the configured range, so the range check alone
    // would let it through.
    std::unique_lock lock(deps_->cfg_mu);
    deps_->cfg.controllers[0].start_id = 0;
  }
  auto a = Call("POST", "/apply",
                R"({"controllers":[{"controller_ip":"127.0.0.1","sequence":1,"units":[)"
                R"({"unit":0,"active":true,"number":5},{"unit":1,"active":true,"number":6}]}]})");
  EXPECT_EQ(a.body["controllers"][0]["units_written"], 1) << a.body.dump();
  EXPECT_EQ(SimCounters()["broadcasts"], 0);
  EXPECT_EQ(SimRegs(1)[4], 6);
  // Unit 2 was not in the snapshot. A broadcast of unit 0 would have left the number 5 here.
  EXPECT_EQ(SimRegs(2)[4], 0);
}

TEST_F(DeviceRoutes, ConcurrentSnapshotsNeverGoBack) {
  Start({.units = "1-10", .delay_ms = 5});
  for (int round = 0; round < 5; ++round) {
    // Each round starts above the one before, 105 and 107 first and 505 and 507 last, so a
    // snapshot is only ever up against the other one of its round.
    const int64_t base = 100 * (round + 1);
    auto body = [&](int64_t seq) {
      return R"({"controllers":[{"controller_ip":"127.0.0.1","sequence":)" + std::to_string(seq) +
             R"(,"units":[{"unit":1,"active":true,"number":)" + std::to_string(seq) +
             R"(},{"unit":2,"active":true,"number":)" + std::to_string(seq) + R"(}]}]})";
    };
    // The two calls run on their own threads and either may get in first. The device delay of 5 ms
    // widens the window in which they overlap.
    auto older =
        std::async(std::launch::async, [&] { return Call("POST", "/apply", body(base + 5)); });
    auto newer =
        std::async(std::launch::async, [&] { return Call("POST", "/apply", body(base + 7)); });
    Json o = older.get().body["controllers"][0];
    Json n = newer.get().body["controllers"][0];
    EXPECT_EQ(n["applied_sequence"], base + 7);
    EXPECT_FALSE(n.contains("rejected"));
    // Both outcomes are right for the older snapshot: applied first and then overwritten, or
    // refused because the newer one came before it. When refused, it has to report the newer
    // sequence.
    if (o.contains("rejected")) {
      EXPECT_EQ(o["applied_sequence"], base + 7);
    }
    // Whatever the order, both units end on the newer number, for example 107 in the first round.
    // A mix of 105 and 107 would mean that the two snapshots had interleaved.
    EXPECT_EQ(SimRegs(1)[4], base + 7);
    EXPECT_EQ(SimRegs(2)[4], base + 7);
  }
}

TEST_F(DeviceRoutes, DemoModeWritesNothingToTheDevice) {
  Start({}, /*demo=*/true);
  EXPECT_EQ(
      Call("POST", "/turn_on",
           R"({"controller_ip":"127.0.0.1","commands":[{"unit":4,"number":5,"color":"Red"}]})")
          .status,
      200);
  auto a =
      Call("POST", "/apply",
           R"({"controllers":[{"controller_ip":"127.0.0.1","sequence":1,"units":[)"
           R"({"unit":1,"active":true},{"unit":2,"active":true},{"unit":50,"active":true}]}]})");
  // Demo mode still applies the list of units: 1 and 2 count as written, 50 does not.
  EXPECT_EQ(a.body["controllers"][0]["units_written"], 2);
  EXPECT_EQ(Call("GET", "/clear?ip=127.0.0.1").status, 200);
  EXPECT_EQ(Call("POST", "/bulk/clear", R"({"controller_ips":["127.0.0.1"]})").status, 200);
  Json c = SimCounters();
  EXPECT_EQ(c["writes"], 0);
  EXPECT_EQ(c["broadcasts"], 0);
  EXPECT_EQ(c["reads"], 0);
  // The clears put the unit back to Deactivated, while the activation counted by /turn_on stays in
  // the statistics below. Only the device is left out in demo mode, not the bookkeeping.
  EXPECT_EQ(Actual(4)["state"], "Deactivated");
  EXPECT_EQ(HGet("ptl:stats:activations", "127.0.0.1:4"), "1");
}

TEST_F(DeviceRoutes, UnreachableControllerFailsInTimeAndRecovers) {
  Start();
  sim_->Stop();
  const auto start = std::chrono::steady_clock::now();
  auto a = Call("POST", "/apply",
                R"({"controllers":[{"controller_ip":"127.0.0.1","sequence":3,"units":[)"
                R"({"unit":1,"active":true},{"unit":2,"active":true}]}]})");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 31s);
  EXPECT_EQ(a.body["controllers"][0]["units_written"], 0);
  // The sequence counts as applied even though both writes failed, so sending the same snapshot
  // again as sequence 3 would be refused as stale. A caller has to look at units_written.
  EXPECT_EQ(a.body["controllers"][0]["applied_sequence"], 3);
  // No state is recorded for a unit whose write failed. The error counter below goes up once for
  // each of the two units.
  EXPECT_TRUE(Actual(1).is_null());
  EXPECT_EQ(HGet("ptl:telemetry:health", "modbus_errors"), "2");

  // The configuration is not rebuilt, so the simulator has to come back on its earlier port. The
  // write that follows shows that the pool recovers from the lost connection by itself.
  sim_->Start();
  a = Call("POST", "/turn_on",
           R"({"controller_ip":"127.0.0.1","commands":[{"unit":1,"number":8,"color":"Red"}]})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(SimRegs(1)[4], 8);
}

TEST_F(DeviceRoutes, AssignmentBlocksWriters) {
  Start();
  // Marks the controller as busy until Finish is called with the id of this job. Single writes and
  // a clear by ip are then refused with the same message.
  auto job = deps_->assign.Start(kIP);
  ASSERT_TRUE(job);
  auto a = Call("GET", "/clear?ip=127.0.0.1");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body["detail"], "assign_ids is running on this controller");
  auto r =
      app::ApplyDesiredState(platform::Context::Background(), *deps_, kIP, 1, true, 1, 0, "Red");
  EXPECT_EQ(r.error().Message(), "assign_ids is running on this controller");
  // A clear of the whole installation answers 200 even though its only controller is busy. The
  // counters below show that nothing was sent to it.
  EXPECT_EQ(Call("GET", "/clear").status, 200);  // the others would be cleared
  EXPECT_EQ(SimCounters()["writes"], 0);
  EXPECT_EQ(SimCounters()["broadcasts"], 0);
  deps_->assign.Finish(kIP, job->id);
}

TEST_F(DeviceRoutes, ReadsFilterOverlayAndClear) {
  Start();
  Call(
      "POST", "/turn_on",
      R"({"controller_ip":"127.0.0.1","commands":[{"unit":2,"number":5,"color":"Red"},{"unit":4,"number":6}]})");
  // The mode filters the ten units down to 2 and 4, and clear_after switches the matching ones off
  // once they have been read.
  auto a = Call("POST", "/ptls", R"({"ip":"127.0.0.1","mode":"Activated","clear_after":true})");
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(a.body.size(), 2u);
  EXPECT_EQ(a.body[0]["unit"], 2);
  EXPECT_EQ(a.body[0]["state"], "Activated");  // as read, before clearing
  EXPECT_EQ(SimRegs(2), std::vector<uint16_t>(7, 0));
  EXPECT_EQ(Actual(4)["state"], "Deactivated");

  // Duplicate ids are kept: [3,3] gives two events and not one.
  a = Call("POST", "/ptls", R"({"ip":"127.0.0.1","ptl_ids":[3,3]})");
  ASSERT_EQ(a.body.size(), 2u);
  EXPECT_EQ(
      a.body[1],
      *platform::json::Parse(
          R"({"unit":3,"controller":"127.0.0.1","state":"Deactivated","number":0,"sub":0,"fun_hold_counter":0,"btn_led_pressed":false,"btn_fun_pressed":false,"btn_min_pressed":false,"btn_arrows_pressed":false})"));
  a = Call("POST", "/ptls", R"({"ip":"127.0.0.1","ptl_ids":[3,12]})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["detail"], "PTL id 12 not in controller 127.0.0.1");
  a = Call("POST", "/ptls", R"({"ip":"127.0.10.1"})");
  EXPECT_EQ(a.body["detail"], "invalid IP addr");
  // No match gives an empty array, not null and not an error.
  EXPECT_EQ(Call("POST", "/ptls", R"({"ip":"127.0.0.1","mode":"Edit Id"})").body, Json::array());

  a = Call(
      "POST", "/bulk/ptls",
      R"({"queries":[{"ip":"127.0.0.1","ptl_ids":[1]},{"ip":"bad"},{"ip":"127.0.0.1","ptl_ids":[50]}]})");
  ASSERT_EQ(a.status, 200);
  // Results keep the position of their query. The bad second query leaves an empty entry at index
  // 1 and puts its message into "errors", so the third stays at index 2. Unit 50 is answered here
  // even though it is outside the list, where /ptls refuses unit 12 above.
  EXPECT_EQ(a.body["controllers"][0]["events"].size(), 1u);
  EXPECT_EQ(a.body["controllers"][1], *platform::json::Parse(R"({"ip":"","events":null})"));
  EXPECT_EQ(a.body["controllers"][2]["events"][0]["unit"], 50);
  EXPECT_EQ(a.body["errors"], *platform::json::Parse(R"(["bad: invalid IP addr"])"));
}

TEST_F(DeviceRoutes, PressSimulatesButtonsWithoutTheDevice) {
  Start();
  Call(
      "POST", "/turn_on",
      R"({"controller_ip":"127.0.0.1","commands":[{"unit":5,"number":3,"sub":99,"color":"Red"}]})");
  // Redis does not keep published messages for later subscribers, so the subscription has to exist
  // before the press.
  auto sub = deps_->rdb->Subscribe(platform::Context::Background(), {"ptl:button_events"});
  ASSERT_TRUE(sub);
  auto a = Call(
      "POST", "/press",
      R"({"controller_ip":"127.0.0.1","ptls":[{"unit":5,"led_btn_pressed":true,"arrows_btn_pressed":true,"fun_btn_pressed":true}]})");
  EXPECT_EQ(a.status, 200);
  std::vector<std::string> types;
  // Three pressed buttons give four events, because the function button publishes both "fun" and
  // "fun_hold". They arrive as led, fun, fun_hold, arrows, although the request names the arrows
  // before the function button.
  for (int i = 0; i < 4; ++i) {
    auto m = (*sub)->Receive(platform::Context::Background(), 5s);
    ASSERT_TRUE(m) << m.error().Message();
    Json e = *platform::json::Parse(m->payload);
    types.push_back(e["button_type"]);
    // The unit was lit with sub 99, but the simulated event reports 0.
    EXPECT_EQ(e["sub"], 0);
    EXPECT_FALSE(e.contains("fun_hold_counter"));
  }
  EXPECT_EQ(types, (std::vector<std::string>{"led", "fun", "fun_hold", "arrows"}));
  // The LED press switched the unit off through the pipeline.
  EXPECT_EQ(SimRegs(5), std::vector<uint16_t>(7, 0));
  // The registers are zero by now, so the pressed buttons in this answer come from the stored
  // press laid over what was read from the device.
  auto read = Call("POST", "/ptls", R"({"ip":"127.0.0.1","ptl_ids":[5]})");
  EXPECT_EQ(read.body[0]["btn_led_pressed"], true);
  EXPECT_EQ(read.body[0]["fun_hold_counter"], 1);
  EXPECT_EQ(read.body[0]["state"], "Deactivated");
  EXPECT_EQ(HGet("ptl:stats:buttons", "127.0.0.1:5:fun_hold"), "1");
  const std::string ttl = Redis("TTL ptl:127.0.0.1:5:softpress");
  // Stored for 30 s: what is left of it depends on how long ago that was.
  ASSERT_EQ(ttl.substr(0, 1), ":") << ttl;
  // Redis answers TTL with an integer such as ":28", and the part after the colon is compared. A
  // missing key would give -2 and a key without expiry -1, both below the lower bound.
  EXPECT_GE(std::stoi(ttl.substr(1)), 1) << ttl;
  EXPECT_LE(std::stoi(ttl.substr(1)), 30) << ttl;

  Call("POST", "/press",
       R"({"controller_ip":"127.0.0.1","ptls":[{"unit":6,"number":0,"minus_btn_pressed":true}]})");
  EXPECT_EQ(Actual(6)["number"], 0);
  EXPECT_EQ(Actual(6)["btn_min_pressed"], true);
}

TEST_F(DeviceRoutes, SixDigitUnitsGetTheHighWord) {
  // The simulator and the configuration have to name the same device type, since each decides for
  // itself how a six-digit number is laid out.
  Start({.units = "1-10", .device_type = "0Sub_6Count"}, false, "0Sub_6Count");
  Call("POST", "/turn_on",
       R"({"controller_ip":"127.0.0.1","commands":[{"unit":1,"number":123456}]})");
  EXPECT_EQ(SimUnit(1)["number"], 123456);
  // Register 28 holds the upper 16 bits of the number: 123456 is 1 * 65536 + 57920, so it reads 1.
  // Switching the unit off has to clear it too.
  EXPECT_EQ(SimUnit(1)["registers"][28], 1);
  Call("POST", "/turn_off", R"({"controller_ip":"127.0.0.1","commands":[{"unit":1}]})");
  EXPECT_EQ(SimUnit(1)["registers"][28], 0);

  // A snapshot queues its units ahead on the bus; the high word still
  // follows each unit's own write.
  auto a = Call("POST", "/apply",
                R"({"controllers":[{"controller_ip":"127.0.0.1","sequence":1,"units":[)"
                R"({"unit":2,"active":true,"number":654321},{"unit":3,"active":true,"number":7},)"
                R"({"unit":4,"active":true,"number":999999}]}]})");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["controllers"][0]["units_written"], 3);
  EXPECT_EQ(SimUnit(2)["number"], 654321);
  // 7 fits into the low word, so the high word stays 0, although the units on either side need 9
  // (654321) and 15 (999999). A high word sent to the wrong unit would show up here.
  EXPECT_EQ(SimUnit(3)["registers"][28], 0);
  EXPECT_EQ(SimUnit(4)["number"], 999999);
}

TEST_F(DeviceRoutes, SnapshotUnitsEachGetTheirOwnResultLimit) {
  // Each write takes 150 ms and a unit's result may take 1 s: the bus needs
  // far longer than that for the whole snapshot, but written one after
  // another no unit waits more than its own write.
  app::Tuning tuning;
  tuning.bus.result_timeout = 1s;
  // 24 units at 150 ms each need about 3.6 s, well over the limit of 1 s. If the limit ran from
  // the moment the whole snapshot was queued, the later units would time out.
  Start({.units = "1-24", .delay_ms = 150}, false, "2Sub_4Count", tuning, 24);
  auto a = Call("POST", "/apply", SnapshotBody(1, 1, 24));
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["controllers"][0]["units_written"], 24);
  for (int u : {1, 12, 24}) EXPECT_EQ(SimRegs(u)[4], u) << u;
  EXPECT_EQ(Actual(24)["state"], "Activated");
}

TEST_F(DeviceRoutes, AssignmentStartingDuringASnapshotStopsItsQueuedWrites) {
  Start({.units = "1-10"});
  // Declared outside the gate's block so that the gate is destroyed first, even when an assertion
  // leaves early. The destructor of this future waits for the call to end.
  std::future<Answer> snapshot;
  {
    testkit::BusGate gate(*deps_->pool, kIP);
    snapshot = std::async(std::launch::async,
                          [&] { return Call("POST", "/apply", SnapshotBody(1, 1, 10)); });
    // The first write is taken up and held; more are queued behind it.
    ASSERT_TRUE(WaitUntil([&] { return Bus()->QueueLength() >= 2; }));
    // The job begins while the writes are already queued, so a check made only at the time of
    // queueing would miss it.
    auto job = deps_->assign.Start(kIP);
    ASSERT_TRUE(job);
    // The gate has to open before the result is awaited, since the snapshot's writes are held
    // behind it.
    gate.Open();
    Answer a = snapshot.get();
    // At most the write the bus had already taken up went out.
    EXPECT_LE(a.body["controllers"][0]["units_written"].get<int>(), 1);
    deps_->assign.Finish(kIP, job->id);
  }
  // The simulator's own count confirms the answer: at most one write reached the device out of the
  // ten requested.
  EXPECT_LE(SimCounters()["writes"].get<int>(), 1);
  // Once the job is over, writers reach the controller again.
  auto r =
      app::ApplyDesiredState(platform::Context::Background(), *deps_, kIP, 9, true, 5, 0, "Red");
  EXPECT_TRUE(r) << r.error().Message();
}

TEST_F(DeviceRoutes, OtherWritersFindRoomBesideALargeSnapshot) {
  app::Tuning tuning;
  tuning.bus.priority_capacity = 16;
  tuning.bus.queue_timeout = 500ms;
  Start({.units = "1-60"}, false, "2Sub_4Count", tuning, 60);
  // Lookahead gives the number of its writes a snapshot keeps on the bus at a time. It has to stay
  // below the capacity of 16, or other writers would find no place in the queue.
  const size_t ahead = apply::Lookahead(16);
  ASSERT_LT(ahead, 16u);
  std::future<Answer> snapshot;
  {
    testkit::BusGate gate(*deps_->pool, kIP);
    snapshot = std::async(std::launch::async,
                          [&] { return Call("POST", "/apply", SnapshotBody(1, 1, 50)); });
    // One of the snapshot's writes is taken up and held, the rest of its
    // share waits in the queue.
    ASSERT_TRUE(WaitUntil([&] { return Bus()->QueueLength() >= ahead - 1; }));
    // On a loaded machine the worker may take the first write up only after
    // the whole share is queued: the queue settles once it has.
    ASSERT_TRUE(WaitUntil([&] { return Bus()->QueueLength() == ahead - 1; }));
    // Gives a snapshot that ignored its share time to queue more. The check that follows passes
    // only when WaitUntil runs its full 500 ms without seeing the queue grow.
    std::this_thread::sleep_for(200ms);
    // The snapshot queues no further while its writes wait.
    EXPECT_FALSE(WaitUntil([&] { return Bus()->QueueLength() > ahead - 1; }, 500ms));
    // A single write and a clear still find room on the held bus.
    auto single = std::async(std::launch::async, [&] {
      return Call("POST", "/turn_on",
                  R"({"controller_ip":"127.0.0.1","commands":[{"unit":55,"number":7}]})");
    });
    auto clear = std::async(std::launch::async, [&] { return Call("GET", "/clear?ip=127.0.0.1"); });
    // One write of the snapshot is held by the worker and ahead - 1 wait. The single write and the
    // clear make it ahead + 1; with a share of 8 that would be 7 + 2 = 9.
    ASSERT_TRUE(WaitUntil([&] { return Bus()->QueueLength() == ahead + 1; }));
    gate.Open();
    EXPECT_EQ(single.get().status, 200);
    EXPECT_EQ(clear.get().status, 200);
  }
  EXPECT_EQ(snapshot.get().body["controllers"][0]["units_written"], 50);
  EXPECT_EQ(SimCounters()["broadcasts"], 1);
  // The clear zeroes the registers of unit 55 if it runs after the single write, so the statistics
  // are used to show that the write went through.
  EXPECT_EQ(HGet("ptl:stats:activations", "127.0.0.1:55"), "1");  // its write succeeded
}

}  // namespace
}  // namespace slotd

namespace slotd {
namespace {

// Capture keeps the messages of the records at or above its level.
class Capture : public platform::log::Handler {
 public:
  explicit Capture(platform::log::Level min) : min_(min) {}
  // Handle does not look at the level itself, so the filtering depends on the logger asking here
  // first.
  bool Enabled(platform::log::Level l) const override { return l >= min_; }
  // Flattens a record into "message key=value key=value", the form the test compares with. The
  // line is built before the lock is taken, and the lock is needed because records can come from
  // other threads than the one that reads them.
  void Handle(platform::log::Level, std::string_view msg,
              std::span<const platform::log::Attr> attrs) override {
    std::string line(msg);
    for (const auto& a : attrs) line += " " + a.key + "=" + a.value;
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  // Matches the complete message, either alone or followed by a space and its attributes: "apply
  // snapshot" finds "apply snapshot ip=...", but not a line starting with "apply snapshots".
  // Returns copies, so the result stays valid while more lines arrive.
  std::vector<std::string> With(std::string_view msg) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.starts_with(std::string(msg) + " ") || l == msg) out.push_back(l);
    return out;
  }

 private:
  const platform::log::Level min_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// An operator reads one line per applied snapshot; the line of each unit
// written is there only at debug level.
TEST_F(DeviceRoutes, ASnapshotLogsOneLineItsUnitsOnlyAtDebug) {
  Start();
  const auto before = platform::log::Default();
  // The default handler is shared by the whole process. Putting it back in a destructor covers a
  // failed assertion that leaves the test early.
  struct Restore {
    std::shared_ptr<platform::log::Handler> h;
    ~Restore() { platform::log::SetDefault(h); }
  } restore{before};
  // Three unit lines are expected at debug level: units 1, 2 and 3 are configured, while 77 is
  // dropped. Switching unit 3 off is a write like the others.
  const struct {
    platform::log::Level level;
    size_t unit_lines;
  } cases[] = {{platform::log::Level::kInfo, 0}, {platform::log::Level::kDebug, 3}};
  // Raised before each request, giving 1 and then 2. Sending the same sequence twice would have
  // the second snapshot refused without a write.
  int64_t seq = 0;
  for (const auto& tc : cases) {
    auto capture = std::make_shared<Capture>(tc.level);
    platform::log::SetDefault(capture);
    auto a =
        Call("POST", "/apply",
             R"({"controllers":[{"controller_ip":"127.0.0.1","sequence":)" + std::to_string(++seq) +
                 R"(,"units":[{"unit":1,"active":true,"number":4},{"unit":2,"active":true},)"
                 R"({"unit":3,"active":false},{"unit":77,"active":true}]}]})");
    // Put back before the checks, so that records written from here on no longer go to the
    // capture.
    platform::log::SetDefault(before);
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.body["controllers"][0]["units_written"], 3);
    EXPECT_EQ(capture->With("apply unit (written)").size(), tc.unit_lines);
    auto summary = capture->With("apply snapshot");
    ASSERT_EQ(summary.size(), 1u);
    // units=3 counts the configured units only; the unknown unit 77 appears neither there nor
    // under failed.
    EXPECT_EQ(summary[0], "apply snapshot ip=127.0.0.1 seq=" + std::to_string(seq) +
                              " units=3 written=3 failed=0");
  }
}

}  // namespace
}  // namespace slotd
