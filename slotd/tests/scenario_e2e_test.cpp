// Picking tasks, presets, demos and the read routes through the router, with
// the engine's button loop on a private Redis and slotsim as the device.
// Presses go through POST /press, which publishes on the button channel as a
// real press does; the TasksOnSlotsim cases run the whole service over HTTP
// with its poller, and the presses are made on slotsim itself.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "foundation/tests/log_capture.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/redis.hpp"
#include "platform/task_group.hpp"
#include "slotd/src/api/server.hpp"
#include "slotd/src/app/build.hpp"
#include "slotd/src/app/deps.hpp"
#include "slotd/src/app/legacy_keys.hpp"
#include "slotd/src/ptl/constants.hpp"
#include "slotd/src/scenario/demo.hpp"
#include "slotd/src/scenario/demo_programs.hpp"
#include "slotd/tests/bus_testing.hpp"
#include "slotd/tests/events_testing.hpp"
#include "slotd/tests/route_testing.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/slotsim_process.hpp"
#include "tests/support/ws_client.hpp"

namespace slotd {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::json::Json;
using slotd::testkit::WaitUntil;
using testsupport::SlotsimProcess;

constexpr const char* kIP = "127.0.0.1";
// A second controller that nothing answers for: its applies fail, which
// tasks survive.
constexpr const char* kOtherIP = "127.0.0.3";

using testkit::Answer;

// One call of the service's webhook hook, kept in the order of arrival. The payload's shape tells
// where a button event came from: the direct one has an "event" field, the relayed one a
// "controller_ip" field.
struct Hooked {
  std::string event;
  std::string ip;
  Json payload;
};

// The picking flows, written once and driven through both press sources:
// presses published by POST /press, and buttons clicked on slotsim that the
// poller finds. A source says how to post and read a task, press a button
// ("led", "minus", "arrows", "fun") and see a unit.
struct PressSource {
  // The answer's status is 0 when a source that goes over HTTP gets no response at all, so a
  // failed transport shows up as a wrong status.
  std::function<Answer(const std::string& body)> post_task;
  std::function<Json(const std::string& id)> task;
  // press returns once the service has taken the press.
  std::function<void(int unit, const std::string& button)> press;
  std::function<bool(int unit, const std::string& color)> lit;  // "" for any colour
  // Not the opposite of lit: the unit must be in the deactivated state, so a unit in some other
  // state is neither lit nor dark.
  std::function<bool(int unit)> dark;
};

// Runs the service's parts inside the test process: Start builds the dependencies, starts the
// device and scenario loops and makes the router, and Call hands requests straight to that router
// with no HTTP server between. The loops work on their own threads, so effects of a request are
// waited for with WaitUntil, while the answer itself is there when Call returns.
class Scenarios : public testsupport::RedisTest {
 protected:
  struct Setup {
    // "parallel" lets several tasks run on one controller; with "exclusive" a second confirm or
    // guide task on the same controller is refused.
    std::string concurrency = "parallel";
    bool demo = false;
    // Without slotsim the controller gets a free port that nothing listens on. The tests that do
    // so also set demo, and they must not call the Sim helpers, which use sim_ unchecked.
    bool with_sim = true;
    // When empty, the range 1 to 10 set in Start decides the units; {3, 7, 9} leaves a demo just
    // those three.
    std::vector<int64_t> ids = {};  // the first controller's ID list, when given
  };

  // Brings the service up in the order its parts need each other: slotsim, configuration,
  // dependencies, loops, router. It returns only when the engine is subscribed to the button
  // channel, so a test may press at once. It returns void because the ASSERT macros need that.
  void Start(Setup s) {
    // Comes before the configuration, which reads the Modbus port slotsim was given.
    if (s.with_sim) sim_ = std::make_unique<SlotsimProcess>();
    config::Config cfg;
    cfg.demo = s.demo;
    cfg.redis_url = URL();
    cfg.broadcast_delay_ms = 50;
    // One second keeps the failing applies to the unanswered controller short. It must stay above
    // the 500 ms answer delay some tests set on slotsim, or their slow writes would count as
    // failed.
    cfg.modbus_timeout_sec = 1;
    cfg.task_concurrency = s.concurrency;
    config::Controller c;
    c.ip = kIP;
    c.port = sim_ ? sim_->ModbusPort() : testsupport::FreePort();
    c.start_id = 1;
    c.end_id = 10;
    c.device_type = "2Sub_4Count";
    c.ids = s.ids;
    cfg.controllers.push_back(c);
    // The same struct is reused for the second controller, which thus keeps the port, the range 1
    // to 10 and the type; only the ID list is dropped and the address changed. Tests that pass ids
    // restrict the first controller alone.
    c.ids.clear();
    c.ip = kOtherIP;
    cfg.controllers.push_back(c);
    cfg.ComputeDurations();
    app::Shared shared;
    // The hook may run on one of the service's threads while the test reads the list, hence the
    // lock. It captures the fixture, which is sound because TearDown ends the loops before the
    // fixture's members go.
    shared.webhook = [this](std::string event, std::string ip, Json payload) {
      std::lock_guard lock(hooked_mu_);
      hooked_.push_back({std::move(event), std::move(ip), std::move(payload)});
    };
    auto built = app::Build(std::move(cfg), {}, std::move(shared));
    ASSERT_TRUE(built) << built.error().Message();
    // The loops and the router below are given references to this object, so it has to stay in
    // place until TearDown has waited for the loops.
    deps_ = std::move(*built);
    group_ = std::make_unique<platform::TaskGroup>(Context::Background());
    app::GoDeviceLoops(*group_, *deps_);
    app::GoScenarioLoops(*group_, *deps_);
    router_ = api::buildRouter(*deps_);
    // Presses published before the engine listens would be lost.
    ASSERT_TRUE(WaitUntil([&] { return Subscribers("ptl:button_events") >= 1; }));
  }

  void Start() { Start(Setup{}); }

  // The order matters: cancel the context, wait for the loops to return, and only then free the
  // dependencies they use. The check covers a Start that failed before the group was made. One
  // test also calls this by hand to start a second service, after which the framework calls it
  // again for that one.
  void TearDown() override {
    if (group_) {
      group_->Ctx().Cancel();
      group_->Wait();
    }
    deps_.reset();
  }

  // The reply to PUBSUB NUMSUB for one channel is the pair of name and count, so the count is
  // element 1. An error reads as 0, which makes the caller's WaitUntil try again.
  int64_t Subscribers(const std::string& channel) {
    auto r = deps_->rdb->Do(Context::Background(), {"PUBSUB", "NUMSUB", channel});
    if (!r || r->elements.size() < 2) return 0;
    return r->elements[1].integer;
  }

  // Runs the handler on the calling thread, so several test threads can call it side by side, as
  // the exclusive-policy test does.
  Answer Call(const std::string& method, const std::string& target, const std::string& body = "") {
    return testkit::Dispatch(*router_, method, target, body);
  }

  void Press(int unit, const std::string& button = "led_btn_pressed", const std::string& ip = kIP) {
    auto a = Call("POST", "/press",
                  R"({"controller_ip":")" + ip + R"(","ptls":[{"unit":)" + std::to_string(unit) +
                      R"(,")" + button + R"(":true}]})");
    ASSERT_EQ(a.status, 200);
  }

  // Soft: presses published through POST /press.
  PressSource Soft() {
    // The lambdas hold the fixture, so the source must not outlive the test. The short button name
    // gets its suffix here: "minus" becomes "minus_btn_pressed". A press counts as taken once the
    // route has answered 200; the task's reaction may still be to come.
    return {
        .post_task =
            [this](const std::string& body) { return Call("POST", "/scenarios/tasks", body); },
        .task = [this](const std::string& id) { return Task(id); },
        .press = [this](int unit,
                        const std::string& button) { Press(unit, button + "_btn_pressed"); },
        .lit = [this](int unit, const std::string& color) { return SimLit(unit, color); },
        .dark = [this](int unit) { return SimDark(unit); },
    };
  }

  // Returns the body whatever the status, so an unknown task gives the error object with "detail".
  // TaskIn then reads an empty state and Confirmed reads -1, and neither can be mistaken for a
  // real task that has no confirmations yet.
  Json Task(const std::string& id) { return Call("GET", "/scenarios/tasks/" + id).body; }
  bool TaskIn(const std::string& id, const std::string& state) {
    return Task(id).value("state", "") == state;
  }
  int64_t Confirmed(const std::string& id) { return Task(id).value("confirmed", int64_t(-1)); }

  // The raw registers as slotsim holds them, indexed with the service's own kReg constants. This
  // checks what was really written to the device rather than what the service has recorded about
  // it.
  std::vector<uint16_t> SimRegs(int unit) {
    auto j = *platform::json::Parse(sim_->Get("/api/units/" + std::to_string(unit)));
    return j["registers"].get<std::vector<uint16_t>>();
  }
  // With no colour given only the state register counts. With one, the register must hold the code
  // the service's own table gives for that name.
  bool SimLit(int unit, std::string_view color = {}) {
    auto r = SimRegs(unit);
    if (r[ptl::kRegState] != *ptl::StateCode(ptl::kStateActivated)) return false;
    return color.empty() || r[ptl::kRegColor] == ptl::ColorCode(color);
  }
  bool SimDark(int unit) {
    return SimRegs(unit)[ptl::kRegState] == *ptl::StateCode(ptl::kStateDeactivated);
  }

  // Copies the matching events under the lock, so callers can walk the result while more arrive.
  // The names fall into families by prefix: "task_" takes in "task_confirmed", "task_completed",
  // "task_timeout" and "task_cancelled".
  std::vector<Hooked> HookedEvents(const std::string& prefix = "") {
    std::lock_guard lock(hooked_mu_);
    std::vector<Hooked> out;
    for (const auto& h : hooked_)
      if (h.event.starts_with(prefix)) out.push_back(h);
    return out;
  }

  // A request body posted to a route and the error answer it must get.
  struct Case {
    // Sent as it stands, so a case can hold text that is not JSON.
    std::string body;
    int status;
    std::string detail;
  };
  // Uses EXPECT so that one wrong answer does not hide the cases after it, and prints the body to
  // tell which one failed. The detail text must match exactly.
  void ExpectAnswers(const std::string& path, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      auto a = Call("POST", path, c.body);
      EXPECT_EQ(a.status, c.status) << c.body;
      EXPECT_EQ(a.body["detail"], c.detail) << c.body;
    }
  }

  // The units slotsim shows lit.
  std::vector<Json> SimLitUnits() {
    std::vector<Json> out;
    const Json units = platform::json::Parse(sim_->Get("/api/units")).value_or(Json::array());
    for (const auto& u : units)
      if (u["state"] == "Activated") out.push_back(u);
    return out;
  }
  bool SimAllDark() { return SimLitUnits().empty(); }

  // Starts a demo and returns its run ID. That ID is also the demo's ID in the task routes, so
  // Listed, Task and the task DELETE route accept it. As the function returns a value it can only
  // use EXPECT; after a failure the ID may be empty.
  std::string StartDemo(const std::string& program, const std::string& ip = kIP) {
    auto a = Call("POST", "/scenarios/demo/run",
                  R"({"program":")" + program + R"(","controller_ip":")" + ip + R"("})");
    EXPECT_EQ(a.status, 201) << program << ": " << a.text;
    EXPECT_EQ(a.body.value("status", ""), "running");
    return a.body.value("run_id", "");
  }
  // Looks the ID up among the running tasks; nullopt means that it has ended or never ran, which
  // is how the tests wait for a demo's end. The loop may walk the body of a temporary answer
  // because binding the range to a member keeps the whole answer alive.
  std::optional<Json> Listed(const std::string& id) {
    for (auto& t : Call("GET", "/scenarios/tasks").body)
      if (t["id"] == id) return t;
    return std::nullopt;
  }

  // Posts a task that must be accepted and returns its ID, which is the one in the body or, when
  // the body has none, the one the service made up.
  std::string PostTask(const std::string& body) {
    auto a = Call("POST", "/scenarios/tasks", body);
    EXPECT_EQ(a.status, 201) << a.body.dump();
    return a.body.value("id", "");
  }

  // Stays null when Setup says with_sim = false. It is declared before deps_ so that it is
  // destroyed after it.
  std::unique_ptr<SlotsimProcess> sim_;
  std::unique_ptr<app::Deps> deps_;
  std::unique_ptr<platform::TaskGroup> group_;
  std::shared_ptr<platform::http::Router> router_;
  std::mutex hooked_mu_;
  std::vector<Hooked> hooked_;
};

// Reads the thread count the Linux kernel gives for this process. The label "Threads:" is 8
// characters long, and stoi skips the blanks between it and the number. Returns -1 when no such
// line is found.
int ProcessThreads() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

std::string Cmd(int unit, const std::string& color = "Green", int priority = 0,
                const std::string& ip = kIP) {
  std::string s = R"({"controller_ip":")" + ip + R"(","unit":)" + std::to_string(unit) +
                  R"(,"number":)" + std::to_string(unit * 10) + R"(,"sub":1,"color":")" + color +
                  "\"";
  if (priority) s += R"(,"priority":)" + std::to_string(priority);
  return s + "}";
}

// ConfirmFlow: a confirm task on units 1-3 darkens each unit as it is
// pressed (2 with minus, 3, then 1 with arrows), ignores a press of unit 7,
// and completes with the confirmations in press order.
void ConfirmFlow(const PressSource& s, const std::string& id) {
  // Both lambdas fetch the task anew on each call, so they can be polled. They hold the parameters
  // by reference and are used only within this function.
  auto confirmed = [&] { return s.task(id).value("confirmed", int64_t(-1)); };
  auto state = [&] { return s.task(id).value("state", ""); };
  auto created = s.post_task(R"({"id":")" + id + R"(","name":"order 7","mode":"confirm",)" +
                             R"("commands":[)" + Cmd(1) + "," + Cmd(2) + "," + Cmd(3) + "]}");
  // A failed ASSERT leaves just this function, not the test that called it. Callers therefore
  // check HasFatalFailure before going on when they have more to verify.
  ASSERT_EQ(created.status, 201) << created.text;
  EXPECT_EQ(created.body["state"], "running");
  EXPECT_EQ(created.body["confirmed"], 0);
  EXPECT_EQ(created.body["total"], 3);
  EXPECT_FALSE(created.body.contains("finished_at"));
  ASSERT_TRUE(
      WaitUntil([&] { return s.lit(1, "Green") && s.lit(2, "Green") && s.lit(3, "Green"); }));

  s.press(2, "minus");  // any button confirms
  // The wait allows 30 seconds because in the slotsim variant a press first has to be found by the
  // poller. The recorded count and the dark unit are waited for separately, since the two do not
  // change at the same instant.
  ASSERT_TRUE(WaitUntil([&] { return confirmed() == 1; }, 30s));
  ASSERT_TRUE(WaitUntil([&] { return s.dark(2); }));
  EXPECT_TRUE(s.lit(1, "") && s.lit(3, ""));
  // Nothing is checked right after this press. That it was ignored shows later: the next press
  // brings the count to 2, not 3, and the final list has three entries. It is still a press to the
  // rest of the service, so callers expect four button events from this flow.
  s.press(7, "led");  // not part of the task
  s.press(3, "led");
  ASSERT_TRUE(WaitUntil([&] { return confirmed() == 2; }, 30s));
  ASSERT_TRUE(WaitUntil([&] { return s.dark(3); }));
  EXPECT_TRUE(s.lit(1, ""));
  EXPECT_EQ(state(), "running");
  s.press(1, "arrows");
  ASSERT_TRUE(WaitUntil([&] { return state() == "completed"; }, 30s));

  // Checked without waiting: by the time the record says completed, the last unit must already be
  // dark.
  EXPECT_TRUE(s.dark(1) && s.dark(2) && s.dark(3));
  Json done = s.task(id);
  EXPECT_EQ(done["confirmed"], 3);
  EXPECT_EQ(done["name"], "order 7");
  // Stops here when the size is wrong, since the lines below index into the list. The order 2, 3,
  // 1 is the order of the presses, not that of the commands.
  ASSERT_EQ(done["confirmations"].size(), 3u);
  EXPECT_EQ(done["confirmations"][0]["unit"], 2);
  EXPECT_EQ(done["confirmations"][0]["button_type"], "minus");
  EXPECT_EQ(done["confirmations"][1]["unit"], 3);
  EXPECT_EQ(done["confirmations"][2]["unit"], 1);
  EXPECT_EQ(done["confirmations"][2]["button_type"], "arrows");
  EXPECT_TRUE(done.contains("finished_at"));
  EXPECT_TRUE(done.contains("elapsed_ms"));
}

// GuideFlow: a guide task lights the unit of lowest priority number in the
// highlight colour ("" for the default, red) and the others in the base
// colour; a press out of turn is ignored, and each press in turn moves the
// highlight on until the task completes.
void GuideFlow(const PressSource& s, const std::string& id, const std::string& highlight) {
  // The colour expected on the units; the request itself carries a highlight only when the caller
  // names one.
  const std::string hl = highlight.empty() ? "Red" : highlight;
  // Reads the unit whose turn it is from the stored record. Before the first unit is recorded, and
  // after the end, there is no such value and the comparison with a unit number fails.
  auto current = [&] { return s.task(id)["current"]["unit"]; };
  auto confirmed = [&] { return s.task(id).value("confirmed", int64_t(-1)); };
  std::string body = R"({"id":")" + id + R"(","mode":"guide","base_color":"Blue",)";
  if (!highlight.empty()) body += R"("highlight_color":")" + highlight + R"(",)";
  // The priorities are 3, 1 and 2 for units 4, 6 and 5, so the turns go 6, 5, 4. This differs from
  // the order of the list, so a service that went by list order would fail. The commands' own
  // Green must not show, because the base colour replaces it.
  body += R"("commands":[)" + Cmd(4, "Green", 3) + "," + Cmd(6, "Green", 1) + "," +
          Cmd(5, "Green", 2) + "]}";
  auto created = s.post_task(body);
  ASSERT_EQ(created.status, 201) << created.text;
  ASSERT_TRUE(WaitUntil([&] { return s.lit(6, hl) && s.lit(5, "Blue") && s.lit(4, "Blue"); }));
  EXPECT_TRUE(WaitUntil([&] { return current() == 6; })) << s.task(id).dump();

  // If this press were taken, the count would reach 2 after the next one and unit 4 would go dark;
  // both are checked below.
  s.press(4, "fun");  // waits for its turn: ignored
  s.press(6, "led");
  ASSERT_TRUE(WaitUntil([&] { return confirmed() == 1; }, 30s));
  // The pressed unit goes dark and the next one turns from the base colour to the highlight, while
  // unit 4 must still show the base colour.
  ASSERT_TRUE(WaitUntil([&] { return s.dark(6) && s.lit(5, hl); }));
  EXPECT_TRUE(s.lit(4, "Blue"));
  // The record follows the units it has lit.
  EXPECT_TRUE(WaitUntil([&] { return current() == 5; })) << s.task(id).dump();
  s.press(5, "led");
  ASSERT_TRUE(WaitUntil([&] { return s.dark(5) && s.lit(4, hl); }, 30s));
  EXPECT_TRUE(WaitUntil([&] { return current() == 4; })) << s.task(id).dump();
  s.press(4, "led");
  ASSERT_TRUE(WaitUntil([&] { return s.task(id).value("state", "") == "completed"; }, 30s));
  Json g = s.task(id);
  // A finished guide task has no unit whose turn it is, so the field is left out rather than set
  // to a last value.
  EXPECT_FALSE(g.contains("current"));
  ASSERT_EQ(g["confirmations"].size(), 3u);
  EXPECT_EQ(g["confirmations"][0]["unit"], 6);
  EXPECT_EQ(g["confirmations"][1]["unit"], 5);
  EXPECT_EQ(g["confirmations"][2]["unit"], 4);
  EXPECT_TRUE(s.dark(4));
}

TEST_F(Scenarios, ConfirmTaskDarkensUnitsOneByOneAndCompletes) {
  Start();
  // Subscribed before the first press, since Redis does not keep published messages for
  // subscribers that come later.
  auto events = deps_->rdb->Subscribe(Context::Background(), {"ptl:scenarios:events"});
  ASSERT_TRUE(events);
  ConfirmFlow(Soft(), "pick-1");
  if (HasFatalFailure()) return;
  // A finished task leaves the list of running tasks, although Task can still read its record.
  EXPECT_EQ(Call("GET", "/scenarios/tasks").body, Json::array());

  // Three confirmations and the end on the event channel.
  std::vector<Json> seen;
  // Each of the four messages gets up to ten seconds. A missing one ends the test with the error
  // from Receive instead of blocking it for good.
  while (seen.size() < 4) {
    auto m = (*events)->Receive(Context::Background(), 10s);
    ASSERT_TRUE(m) << m.error().Message();
    seen.push_back(*platform::json::Parse(m->payload));
  }
  EXPECT_EQ(seen[0]["type"], "scenario_event");
  EXPECT_EQ(seen[0]["status"]["confirmed"], 1);
  EXPECT_EQ(seen[3]["status"]["state"], "completed");

  // Task webhooks: three confirmations, then the end; every press relayed.
  ASSERT_TRUE(WaitUntil([&] { return HookedEvents("task_").size() == 4; }));
  // Taken only after all four have arrived, so the indexes 0 and 3 below are valid.
  auto task_hooks = HookedEvents("task_");
  EXPECT_EQ(task_hooks[0].event, "task_confirmed");
  EXPECT_EQ(task_hooks[3].event, "task_completed");
  EXPECT_EQ(task_hooks[3].ip, kIP);
  EXPECT_EQ(task_hooks[3].payload["event"], "task_completed");
  EXPECT_EQ(task_hooks[3].payload["status"]["state"], "completed");
  // Each press reaches "button" twice: from the press itself, and relayed
  // by the engine from the button channel with the event's own shape.
  auto relayed = [&] {
    // The relayed events are told from the direct ones by "controller_ip", which the direct
    // payload spells "ip".
    std::vector<Hooked> out;
    for (auto& h : HookedEvents("button"))
      if (h.payload.contains("controller_ip")) out.push_back(h);
    return out;
  };
  ASSERT_TRUE(WaitUntil([&] { return relayed().size() == 4; }));
  EXPECT_EQ(relayed()[0].ip, kIP);
  EXPECT_EQ(relayed()[0].payload["unit"], 2);
  EXPECT_EQ(relayed()[0].payload["button_type"], "minus");
  // Four presses, the ignored one of unit 7 included, each seen twice: 4 * 2 = 8. A smaller number
  // would mean that a press went unreported, a larger one that it was sent too often.
  EXPECT_EQ(HookedEvents("button").size(), 8u);
  Json direct;
  for (auto& h : HookedEvents("button"))
    if (h.payload.contains("event")) {
      direct = h.payload;
      break;
    }
  // The whole payload is compared, so an added or missing field fails too. The number is 19
  // because Cmd(2) set 20 and the minus button takes one off. The timestamp cannot be known
  // beforehand and is compared with itself.
  EXPECT_EQ(direct, (Json{{"event", "button"},
                          {"ip", kIP},
                          {"unit", 2},
                          {"button_type", "minus"},
                          {"number", 19},
                          {"sub", 1},
                          {"fun_hold_counter", 0},
                          {"timestamp", direct["timestamp"]}}));

  auto history = Call("GET", "/scenarios/tasks/history");
  ASSERT_EQ(history.status, 200);
  ASSERT_EQ(history.body.size(), 1u);
  EXPECT_EQ(history.body[0]["data"]["id"], "pick-1");
  EXPECT_EQ(history.body[0]["data"]["state"], "completed");
}

TEST_F(Scenarios, ConfirmationsCarryTheUnitsActualValues) {
  Start();
  PostTask(R"({"id":"t","mode":"confirm","commands":[)" + Cmd(4) + "," + Cmd(4) + "]}");
  // Both applies recorded (the state and its count go in one round trip),
  // so neither overwrites what the press records next.
  ASSERT_TRUE(WaitUntil([&] {
    // The counter reaches "2" only once both commands on unit 4 have been applied. Pressing
    // earlier would let the second apply replace the values the press records.
    auto n = deps_->rdb->HGet(Context::Background(), "ptl:stats:activations", "127.0.0.1:4");
    return n && *n == "2";
  }));
  // Two commands on one unit: one press confirms both.
  Call(
      "POST", "/press",
      R"({"controller_ip":"127.0.0.1","ptls":[{"unit":4,"number":77,"sub":5,"arrows_btn_pressed":true}]})");
  ASSERT_TRUE(WaitUntil([&] { return TaskIn("t", "completed"); }));
  Json t = Task("t");
  // The total counts commands and the confirmed figure counts presses, so this task is complete at
  // 1 of 2. A check for equal numbers would be wrong as a sign of completion.
  EXPECT_EQ(t["total"], 2);
  EXPECT_EQ(t["confirmed"], 1);
  EXPECT_EQ(t["confirmations"][0]["button_type"], "arrows");
  EXPECT_EQ(t["confirmations"][0]["actual_number"], 77);
  // The press reports sub 5 and the confirmation holds 6, because the arrows button moves the sub
  // on by one; the number stays 77.
  EXPECT_EQ(t["confirmations"][0]["actual_sub"], 6);
}

TEST_F(Scenarios, GuideMovesTheHighlightInPriorityOrder) {
  Start();
  // The empty highlight leaves the field out of the request, so this run covers the default red;
  // the slotsim variant names Yellow instead.
  GuideFlow(Soft(), "g", "");
}

TEST_F(Scenarios, GuideWithoutColoursHighlightsRedOverOwnColours) {
  Start();
  // Neither command has a priority, so the first one listed has the first turn. With no base
  // colour, the waiting unit 6 keeps the Blue of its own command.
  PostTask(R"({"id":"g2","mode":"guide","commands":[)" + Cmd(5, "Green") + "," + Cmd(6, "Blue") +
           "]}");
  ASSERT_TRUE(WaitUntil([&] { return SimLit(5, "Red") && SimLit(6, "Blue"); }));
}

TEST_F(Scenarios, FireCompletesAtOnceAndLeavesUnitsLit) {
  Start();
  // One command on a controller nothing answers for: its apply fails.
  auto id = PostTask(R"({"mode":"fire","commands":[)" + Cmd(7, "Yellow") + "," + Cmd(8) + "," +
                     Cmd(1, "Green", 0, kOtherIP) + "]}");
  EXPECT_FALSE(id.empty());
  // The ID made by the service must start with a digit: a position of 0 would mean that the very
  // first character is something else.
  EXPECT_NE(id.find_first_not_of("0123456789"), 0u);
  // The long wait leaves room for the apply that runs into its time-out on the unanswered
  // controller.
  ASSERT_TRUE(WaitUntil([&] { return TaskIn(id, "completed"); }, 30s));
  // A fire task takes no presses and counts its commands as confirmed, the failed one included, so
  // the figure is 3 although two units are lit.
  EXPECT_EQ(Task(id)["confirmed"], 3);
  EXPECT_TRUE(SimLit(7, "Yellow"));
  EXPECT_TRUE(SimLit(8));
}

TEST_F(Scenarios, TimeoutAndCancellationEndTasksAndLeaveUnitsLit) {
  Start();
  // Two tasks side by side: one with a time-out of a second that nobody presses, and one without a
  // time-out that has to be cancelled. The second must still be running when the first has ended.
  PostTask(R"({"id":"slow","mode":"confirm","timeout_sec":1,"commands":[)" + Cmd(1) + "]}");
  PostTask(R"({"id":"open","mode":"guide","commands":[)" + Cmd(2) + "]}");
  ASSERT_TRUE(WaitUntil([&] { return TaskIn("slow", "timeout"); }, 30s));
  EXPECT_TRUE(SimLit(1));
  EXPECT_TRUE(TaskIn("open", "running"));

  auto stop = Call("DELETE", "/scenarios/tasks/open");
  ASSERT_EQ(stop.status, 200);
  EXPECT_EQ(stop.body, (Json{{"id", "open"}, {"status", "cancelled"}}));
  // The answer to DELETE can come before the end is written to the record, so the new state is
  // waited for.
  ASSERT_TRUE(WaitUntil([&] { return TaskIn("open", "cancelled"); }));
  EXPECT_TRUE(SimLit(2));
  // A task that has been cancelled is no longer running, so cancelling it again is answered as for
  // an unknown ID.
  auto again = Call("DELETE", "/scenarios/tasks/open");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body["detail"], "task open not found");
  ASSERT_TRUE(WaitUntil([&] { return HookedEvents("task_cancelled").size() == 1; }));
  EXPECT_EQ(HookedEvents("task_timeout").size(), 1u);

  // The "slow" task ended first and "open" after it, so a window of one entry must hold "open".
  auto history = Call("GET", "/scenarios/tasks/history?count=1");
  ASSERT_EQ(history.body.size(), 1u);
  EXPECT_EQ(history.body[0]["data"]["id"], "open");  // newest first
  EXPECT_EQ(Call("GET", "/scenarios/tasks/nope").status, 404);
  EXPECT_EQ(Call("GET", "/scenarios/tasks/nope").body["detail"], "task not found");
}

TEST_F(Scenarios, RequestsThatCanNeverRunAreRefused) {
  Start();
  // Indexes in the messages count from 0, so "commands[1]" is the second command; unit 11 is just
  // past the configured range of 1 to 10. A wrong body or target gives 400, while an unknown mode
  // is refused with 409.
  const std::vector<Case> cases = {
      {"{", 400, "invalid json"},
      {R"({"mode":"confirm","commands":"x"})", 400, "invalid json"},
      {R"({"mode":"confirm","commands":[]})", 400, "commands required"},
      {R"({"mode":"confirm","commands":[)" + Cmd(1) + "," + Cmd(11) + "]}", 400,
       "commands[1]: unit 11 is not configured for controller 127.0.0.1"},
      {R"({"mode":"confirm","commands":[)" + Cmd(1, "Red", 0, "127.0.0.9") + "]}", 400,
       "commands[0]: controller 127.0.0.9 not found"},
      {R"({"id":"x","mode":"dance","commands":[)" + Cmd(1) + "]}", 409, "unknown mode: dance"},
  };
  ExpectAnswers("/scenarios/tasks", cases);
  // None of the refused requests may have left a task behind.
  EXPECT_EQ(Call("GET", "/scenarios/tasks").body, Json::array());

  // Marks an ID assignment as running on the second controller. The task's first command goes to
  // the free one, yet the whole task is refused: one busy controller is enough.
  ASSERT_TRUE(deps_->assign.Start(kOtherIP));
  auto busy =
      Call("POST", "/scenarios/tasks",
           R"({"mode":"fire","commands":[)" + Cmd(1) + "," + Cmd(2, "Red", 0, kOtherIP) + "]}");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body["detail"], std::string("assign_ids is running on ") + kOtherIP);
  // Takes the mark away again, as Start and Finish come in pairs for each address.
  deps_->assign.Finish(kOtherIP);
}

TEST_F(Scenarios, ExclusivePolicyAllowsOneTaskPerController) {
  Start({.concurrency = "exclusive"});
  // A guide task that nobody presses, so it holds the first controller until the end of the test.
  PostTask(R"({"id":"a","mode":"guide","commands":[)" + Cmd(1) + "]}");
  auto second = Call("POST", "/scenarios/tasks",
                     R"({"id":"b","mode":"confirm","commands":[)" + Cmd(2) + "]}");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body["detail"], "controller 127.0.0.1 already has active task a");
  // Accepted, because the rule is kept per controller and this task uses the other one.
  PostTask(R"({"id":"c","mode":"confirm","commands":[)" + Cmd(2, "Red", 0, kOtherIP) + "]}");
  // Accepted although task "a" still runs on this controller: a fire task does not wait for
  // presses and is not held to the rule.
  PostTask(R"({"id":"d","mode":"fire","commands":[)" + Cmd(3) + "]}");
  // Refused for its ID, not for its controller: "c" is still waiting for a press, and an ID can be
  // in use by one running task at a time.
  auto dup =
      Call("POST", "/scenarios/tasks", R"({"id":"c","mode":"fire","commands":[)" + Cmd(3) + "]}");
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.body["detail"], "task c already running");
}

TEST_F(Scenarios, SimultaneousExclusiveRequestsStartOneTask) {
  Start({.concurrency = "exclusive", .demo = true, .with_sim = false});
  // Several rounds give a race between checking and registering a task more chances to show.
  for (int round = 0; round < 5; ++round) {
    constexpr int kRequests = 8;
    std::atomic<int> created{0}, refused{0};
    std::promise<void> go;
    // The threads wait on one shared future, so setting the promise releases them together.
    // Without the gate the first request could be over before the last thread exists.
    std::shared_future<void> gate = go.get_future().share();
    std::vector<std::jthread> threads;
    for (int i = 0; i < kRequests; ++i)
      threads.emplace_back([&, i] {
        gate.wait();
        // The units run from 1 to 8, one for each thread, so the requests have nothing in common
        // but the controller. What refuses seven of them is the exclusive rule, not a clash over a
        // unit.
        auto a = Call("POST", "/scenarios/tasks",
                      R"({"mode":"confirm","commands":[)" + Cmd(1 + i % 10) + "]}");
        (a.status == 201 ? created : refused)++;
      });
    go.set_value();
    // Destroying the jthreads joins them, so the counters are final when they are read.
    threads.clear();
    EXPECT_EQ(created.load(), 1);
    EXPECT_EQ(refused.load(), kRequests - 1);
    // Cancels the one task that won. The loop walks the answer it already has, so tasks that end
    // meanwhile do not disturb it.
    for (const auto& t : Call("GET", "/scenarios/tasks").body)
      Call("DELETE", "/scenarios/tasks/" + t["id"].get<std::string>());
    // The next round needs a free controller; a task still ending would get all of its requests
    // refused.
    ASSERT_TRUE(WaitUntil([&] { return deps_->engine->RunningCount() == 0; }));
  }
}

TEST_F(Scenarios, HundredsOfWaitingTasksShareTheEnginesThreads) {
  Start({.demo = true, .with_sim = false});
  constexpr int kTasks = 300;
  std::string cmds;
  // Every task covers all ten units, so that a single press leaves it waiting for nine more and it
  // cannot complete during the test.
  for (int u = 1; u <= 10; ++u) cmds += (u > 1 ? "," : "") + Cmd(u);
  for (int i = 0; i < kTasks; ++i)
    PostTask(R"({"id":"w)" + std::to_string(i) + R"(","mode":"confirm","commands":[)" + cmds +
             "]}");
  EXPECT_EQ(deps_->engine->RunningCount(), size_t(kTasks));
  // The process as a whole: the test's own threads, the schedulers, Redis
  // connections and the engine's pool, never one per task.
  EXPECT_LT(ProcessThreads(), 100);
  // One press of unit 5 reaches every task.
  Press(5);
  // The first and the last task stand for the rest; the wait is long because one press has to be
  // recorded in 300 tasks.
  ASSERT_TRUE(WaitUntil([&] { return Confirmed("w0") == 1 && Confirmed("w299") == 1; }, 60s));
  EXPECT_EQ(deps_->engine->RunningCount(), size_t(kTasks));
}

TEST_F(Scenarios, PresetsRoundTripAndRun) {
  Start();
  auto created = Call("POST", "/scenarios/presets",
                      R"({"name":"wave","mode":"fire","commands":[)" + Cmd(1) + "]}");
  ASSERT_EQ(created.status, 201) << created.body.dump();
  const std::string id = created.body["id"];
  // npos means that no character other than a digit was found, so the made-up ID consists of
  // digits only.
  EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_TRUE(created.body.contains("created_at"));
  EXPECT_TRUE(created.body.contains("updated_at"));
  EXPECT_FALSE(created.body.contains("description"));
  EXPECT_EQ(Call("GET", "/scenarios/presets/" + id).body, created.body);

  // The ID in the path wins over the one in the body: the preset is stored as "p2", and "other" is
  // not used.
  auto put = Call(
      "PUT", "/scenarios/presets/p2",
      R"({"id":"other","name":"two","mode":"guide","timeout_sec":5,"commands":[)" + Cmd(2) + "]}");
  ASSERT_EQ(put.status, 200);
  EXPECT_EQ(put.body["id"], "p2");
  EXPECT_EQ(put.body["timeout_sec"], 5);
  EXPECT_EQ(Call("GET", "/scenarios/presets").body.size(), 2u);

  // Running a preset leaves it in place and gives each run a task ID of its own; otherwise the
  // second run could be refused as a duplicate.
  auto run1 = Call("POST", "/scenarios/presets/" + id + "/run");
  auto run2 = Call("POST", "/scenarios/presets/" + id + "/run");
  ASSERT_EQ(run1.status, 201);
  ASSERT_EQ(run2.status, 201);
  EXPECT_NE(run1.body["id"], run2.body["id"]);
  EXPECT_EQ(run1.body["name"], "wave");
  const std::string tid = run1.body["id"];
  ASSERT_TRUE(WaitUntil([&] { return TaskIn(tid, "completed"); }));

  EXPECT_EQ(Call("DELETE", "/scenarios/presets/" + id).body, (Json{{"status", "deleted"}}));
  // Deleting a preset that does not exist succeeds, while reading or running one gives 404.
  EXPECT_EQ(Call("DELETE", "/scenarios/presets/never").status, 200);
  EXPECT_EQ(Call("GET", "/scenarios/presets/" + id).status, 404);
  EXPECT_EQ(Call("POST", "/scenarios/presets/" + id + "/run").status, 404);
  EXPECT_EQ(Call("GET", "/scenarios/presets").body.size(), 1u);

  // A key removed by hand leaves its ID in the index: silently missing.
  deps_->rdb->Del(Context::Background(), {"ptl:scenarios:presets:p2"});
  EXPECT_EQ(Call("GET", "/scenarios/presets").body, Json::array());
}

TEST_F(Scenarios, PresetRequestsThatCannotWorkAreRefused) {
  Start();
  EXPECT_EQ(Call("POST", "/scenarios/presets", "[").body["detail"], "invalid json");
  EXPECT_EQ(Call("POST", "/scenarios/presets", R"({"mode":"fire"})").body["detail"],
            "name required");
  // The index's own name as an ID would overwrite the index.
  auto idx = Call("POST", "/scenarios/presets", R"({"id":"index","name":"x","mode":"fire"})");
  EXPECT_EQ(idx.status, 400);
  EXPECT_EQ(idx.body["detail"], "invalid preset id");
  // The reserved name is refused on every route that would write or delete under it, so the list
  // must still be readable afterwards.
  EXPECT_EQ(Call("PUT", "/scenarios/presets/index", R"({"name":"x"})").status, 400);
  EXPECT_EQ(Call("DELETE", "/scenarios/presets/index").status, 400);
  EXPECT_EQ(Call("GET", "/scenarios/presets").status, 200);

  // The mode is not checked when a preset is stored, only when it is run, where the answer is the
  // same as for a task posted directly.
  Call("PUT", "/scenarios/presets/bad",
       R"({"name":"b","mode":"dance","commands":[)" + Cmd(1) + "]}");
  auto bad = Call("POST", "/scenarios/presets/bad/run");
  EXPECT_EQ(bad.status, 409);
  EXPECT_EQ(bad.body["detail"], "unknown mode: dance");
  // Units are looked up against the configuration at the run as well, so a preset may name unit 12
  // although the range ends at 10.
  Call("PUT", "/scenarios/presets/far",
       R"({"name":"f","mode":"confirm","commands":[)" + Cmd(12) + "]}");
  auto far = Call("POST", "/scenarios/presets/far/run");
  EXPECT_EQ(far.status, 400);
  EXPECT_EQ(far.body["detail"], "commands[0]: unit 12 is not configured for controller 127.0.0.1");
  // An empty preset runs and completes at once.
  Call("PUT", "/scenarios/presets/empty", R"({"name":"e","mode":"confirm"})");
  // This differs from posting a task directly, where an empty command list is refused with
  // "commands required".
  auto empty = Call("POST", "/scenarios/presets/empty/run");
  ASSERT_EQ(empty.status, 201);
  const std::string tid = empty.body["id"];
  ASSERT_TRUE(WaitUntil([&] { return TaskIn(tid, "completed"); }));
}

// Tasks and presets name colours too: checked as the lighting routes check
// them, before a task starts or a preset is stored.
TEST_F(Scenarios, TaskAndPresetColoursAreCheckedAndSpeltAsTheTable) {
  Start();
  // The end of every colour error; the names come in the order of the service's table, so a change
  // to the table shows here.
  const std::string valid = " (valid colors: Off, Red, Green, Blue, Yellow, Pink, Cyan, White)";
  // Hides the fixture's Case, because these requests also differ in method and route, and the
  // status is 400 for all of them.
  struct Case {
    std::string method, target, body, detail;
  };
  // The detail names the field at fault, with the command's index counted from 0 where there is
  // one.
  const std::vector<Case> cases = {
      {"POST", "/scenarios/tasks",
       R"({"id":"c1","mode":"fire","commands":[)" + Cmd(1) + "," + Cmd(2, "Violet") + "]}",
       R"(commands[1].color: invalid color "Violet")"},
      {"POST", "/scenarios/tasks",
       R"({"id":"c2","mode":"guide","highlight_color":"Amber","commands":[)" + Cmd(1) + "]}",
       R"(highlight_color: invalid color "Amber")"},
      {"POST", "/scenarios/presets",
       R"({"name":"p","mode":"guide","base_color":"Navy","commands":[)" + Cmd(1) + "]}",
       R"(base_color: invalid color "Navy")"},
      {"PUT", "/scenarios/presets/p1",
       R"({"name":"p","mode":"fire","commands":[)" + Cmd(1, "Orange") + "]}",
       R"(commands[0].color: invalid color "Orange")"},
  };
  for (const auto& c : cases) {
    auto a = Call(c.method, c.target, c.body);
    EXPECT_EQ(a.status, 400) << c.target << " " << c.body;
    EXPECT_EQ(a.body, (Json{{"detail", c.detail + valid}})) << c.target << " " << c.body;
  }
  // The refusal must come before anything is started or written, so both lists are still empty.
  EXPECT_EQ(Call("GET", "/scenarios/tasks").body, Json::array());
  EXPECT_EQ(Call("GET", "/scenarios/presets").body, Json::array());
  EXPECT_EQ(Call("GET", "/scenarios/presets/p1").status, 404);

  // A preset stored before colours were checked does not run.
  ASSERT_TRUE(deps_->rdb->Set(
      Context::Background(), "ptl:scenarios:presets:old",
      R"({"id":"old","name":"old","mode":"fire","commands":[)" + Cmd(1, "Gold") + "]}"));
  // The preset was written straight to Redis and so passed no check on the way in. The colour has
  // to be checked again at the run.
  auto old = Call("POST", "/scenarios/presets/old/run");
  EXPECT_EQ(old.status, 400);
  EXPECT_EQ(old.body, (Json{{"detail", R"(commands[0].color: invalid color "Gold")" + valid}}));

  // Names in any case are kept as the table spells them, and light so.
  auto preset = Call("PUT", "/scenarios/presets/lc",
                     R"({"name":"lc","mode":"guide","highlight_color":"yellow",)"
                     R"("base_color":"bLUE","commands":[)" +
                         Cmd(4, "cyan") + "]}");
  ASSERT_EQ(preset.status, 200) << preset.body.dump();
  // The stored spelling is the table's, whatever the request used: "yellow" becomes "Yellow" and
  // "bLUE" becomes "Blue".
  EXPECT_EQ(preset.body["highlight_color"], "Yellow");
  EXPECT_EQ(preset.body["base_color"], "Blue");
  EXPECT_EQ(preset.body["commands"][0]["color"], "Cyan");
  auto task = Call("POST", "/scenarios/tasks",
                   R"({"id":"lit","mode":"fire","commands":[)" + Cmd(5, "wHiTe") + "]}");
  ASSERT_EQ(task.status, 201) << task.body.dump();
  ASSERT_TRUE(WaitUntil([&] { return SimLit(5, "White"); }));
}

TEST_F(Scenarios, CleaningByPatternLeavesTaskAndPresetKeys) {
  Start({.demo = true, .with_sim = false});
  // The ID is chosen so that the preset's key, "ptl:scenarios:presets:x:desired", has the same
  // ending as the old per-unit key set below. A pattern that looked at the ending alone would
  // delete both.
  ASSERT_EQ(Call("PUT", "/scenarios/presets/x:desired", R"({"name":"x","mode":"fire"})").status,
            200);
  auto ctx = Context::Background();
  ASSERT_TRUE(deps_->rdb->Set(ctx, "ptl:127.0.0.1:1:desired", "{}"));
  app::cleanLegacyKeys(ctx, *deps_->rdb);
  // An empty result here means that the key is gone, so the cleaning did its work and the preset
  // did not survive merely because nothing was deleted.
  EXPECT_FALSE(deps_->rdb->Get(ctx, "ptl:127.0.0.1:1:desired"));
  EXPECT_EQ(Call("GET", "/scenarios/presets/x:desired").status, 200);
}

TEST_F(Scenarios, EventLogAndHistoryReadWindows) {
  Start({.demo = true, .with_sim = false});
  auto ctx = Context::Background();
  std::vector<std::string> ids;
  // Entry number i holds unit i and its stream ID goes to ids[i - 1], so ids[7] belongs to unit 8.
  for (int i = 1; i <= 12; ++i)
    ids.push_back(*deps_->rdb->XAdd(ctx, "ptl:events", 0,
                                    {{"data", R"({"unit":)" + std::to_string(i) + "}"}}));
  // The last five of twelve entries, oldest first: units 8 to 12. The history route below lists
  // the newest first instead.
  auto five = Call("GET", "/events?count=5").body;
  ASSERT_EQ(five.size(), 5u);
  EXPECT_EQ(five[0]["data"]["unit"], 8);
  EXPECT_EQ(five[4]["data"]["unit"], 12);
  EXPECT_EQ(five[0]["id"], ids[7]);
  // A count of 0, one that is not a number and none at all give the default window, which is large
  // enough for these twelve.
  for (const char* q : {"/events?count=0", "/events?count=x", "/events"})
    EXPECT_EQ(Call("GET", q).body.size(), 12u) << q;
  // The start is inclusive: from ids[10] on there are two entries, units 11 and 12.
  auto since = Call("GET", "/events?since=" + ids[10]).body;
  ASSERT_EQ(since.size(), 2u);
  EXPECT_EQ(since[0]["id"], ids[10]);

  for (int i = 0; i < 60; ++i)
    deps_->rdb->XAdd(ctx, "ptl:scenarios:history", 0,
                     {{"data", R"({"id":")" + std::to_string(i) + R"("})"}});
  auto hist = Call("GET", "/scenarios/tasks/history").body;
  // Sixty entries were written, so the default window of 50 is what limits the answer; the first
  // one is the last written.
  ASSERT_EQ(hist.size(), 50u);
  EXPECT_EQ(hist[0]["data"]["id"], "59");
}

TEST_F(Scenarios, StatisticsReadAndReset) {
  Start({.demo = true, .with_sim = false});
  auto empty = Call("GET", "/stats");
  ASSERT_EQ(empty.status, 200);
  // Compared as text to fix the empty answer's exact shape: the maps are {} and the lists [], not
  // null, so readers need no special case.
  EXPECT_EQ(
      empty.body.dump(),
      R"({"colors":{},"controllers":{},"daily":{},"hourly":{},"top_buttons":[],)"
      R"("top_units":[],"total_activations":0,"total_button_presses":0,"total_deactivations":0})");
  auto ctx = Context::Background();
  deps_->rdb->HIncrBy(ctx, "ptl:stats:activations", "127.0.0.1:1", 3);
  deps_->rdb->HIncrBy(ctx, "ptl:stats:activations", "127.0.0.1:2", 5);
  // A value that is not a number counts as 0 and does not fail the request: the activations add up
  // to 3 + 5 + 0 = 8, and the unit still has its place at the end of the top list.
  deps_->rdb->HSet(ctx, "ptl:stats:activations", {{"127.0.0.1:3", "junk"}});
  deps_->rdb->HIncrBy(ctx, "ptl:stats:deactivations", "127.0.0.1:1", 2);
  deps_->rdb->HIncrBy(ctx, "ptl:stats:buttons", "127.0.0.1:1:led", 4);
  deps_->rdb->HIncrBy(ctx, "ptl:stats:colors", "Green", 8);
  auto s = Call("GET", "/stats").body;
  EXPECT_EQ(s["total_activations"], 8);
  EXPECT_EQ(s["total_deactivations"], 2);
  EXPECT_EQ(s["total_button_presses"], 4);
  EXPECT_EQ(s["top_units"][0], (Json{{"count", 5}, {"key", "127.0.0.1:2"}}));
  EXPECT_EQ(s["top_units"][2]["count"], 0);
  // The colour counts are passed on as Redis returns them, as strings, while the totals are
  // numbers.
  EXPECT_EQ(s["colors"]["Green"], "8");
  EXPECT_EQ(Call("DELETE", "/stats").body, (Json{{"status", "reset"}}));
  EXPECT_EQ(Call("GET", "/stats").body, empty.body);
}

TEST_F(Scenarios, HealthReadsWhatTheTrackerStored) {
  Start({.demo = true, .with_sim = false});
  auto ctx = Context::Background();
  deps_->rdb->Set(
      ctx, "ptl:127.0.0.1:2:health",
      R"({"status":"degraded","consecutive_fails":6,"last_fail":"2026-01-02T03:04:05Z"})");
  auto list = Call("GET", "/controllers/127.0.0.1/health");
  ASSERT_EQ(list.status, 200);
  // One entry for each unit in the range 1 to 10, whether Redis holds a record for it or not; a
  // unit without one is reported as "ok" with no failures.
  ASSERT_EQ(list.body.size(), 10u);
  EXPECT_EQ(list.body[0], (Json{{"unit", 1}, {"status", "ok"}, {"consecutive_fails", 0}}));
  // Comparing the text fixes the order of the fields too. In the list the unit number is put in
  // front of the stored record; the route for a single unit below leaves it out.
  EXPECT_EQ(
      list.body[1].dump(),
      R"({"unit":2,"status":"degraded","consecutive_fails":6,"last_fail":"2026-01-02T03:04:05Z"})");
  auto missing = Call("GET", "/controllers/127.0.0.99/health");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["detail"], "controller 127.0.0.99 not found");

  EXPECT_EQ(Call("GET", "/controllers/127.0.0.1/units/2/health").body.dump(),
            R"({"status":"degraded","consecutive_fails":6,"last_fail":"2026-01-02T03:04:05Z"})");
  // A unit of an address that is not configured has no health, whatever
  // Redis still holds for it.
  deps_->rdb->Set(ctx, "ptl:127.0.0.99:1:health", R"({"status":"ok","consecutive_fails":0})");
  // The address is checked against the configuration before Redis is believed, so the left-over
  // record does not make this unit known.
  auto unknown = Call("GET", "/controllers/127.0.0.99/units/1/health");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, (Json{{"detail", "controller 127.0.0.99 not found"}}));
  auto bad = Call("GET", "/controllers/127.0.0.1/units/two/health");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["detail"], "invalid unit");
}

TEST_F(Scenarios, DeviceInfoAsksTheUnitAndRefusesAddressesOutsideOneUnit) {
  Start();
  auto info = Call("GET", "/devices/127.0.0.1/3/info");
  ASSERT_EQ(info.status, 200) << info.body.dump();
  EXPECT_EQ(info.body["unit"], 3);
  EXPECT_EQ(info.body["type"], "2Sub_4Count");
  // The values around both ends of the Modbus address range 1 to 247. 256 and 257 matter because
  // cut down to one byte they would turn into 0 and 1, and 257 would then read unit 1.
  for (const char* unit : {"x", "0", "248", "256", "257", "-1"}) {
    auto a = Call("GET", std::string("/devices/127.0.0.1/") + unit + "/info");
    EXPECT_EQ(a.status, 400) << unit;
    EXPECT_EQ(a.body["detail"], "invalid unit") << unit;
  }
  auto none = Call("GET", "/devices/127.0.0.99/1/info");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body["detail"], "controller 127.0.0.99 not found");
}

TEST(DemoFigures, PercentilesTakeTheElementAtCountTimesShare) {
  // Sorted input with ten elements: 10 * 50 / 100 = 5 picks index 5, the value 6, while 95 and 99
  // give 9.5 and 9.9, which both cut down to index 9, the value 10. An empty list gives 0 rather
  // than an access past its end.
  const std::vector<double> ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(scenario::Percentile(ten, 50), 6);
  EXPECT_EQ(scenario::Percentile(ten, 95), 10);
  EXPECT_EQ(scenario::Percentile(ten, 99), 10);
  EXPECT_EQ(scenario::Percentile({}, 50), 0);
}

TEST(DemoFigures, ConvergeCometsStayOnTheirSideOfTheTarget) {
  const std::vector<int64_t> units = {1, 2, 3, 4, 5, 6, 7};
  // Sides shorter than a comet wrap onto themselves.
  for (size_t t = 0; t < units.size(); ++t)
    for (int64_t s = 0; s < 20; ++s) {
      // Tried with the target at every place, the two ends included, where one side has no units
      // at all, and over 20 steps so that the comets wrap around several times.
      auto frame = scenario::demo::ConvergeFrame(units, t, s);
      ASSERT_EQ(frame.size(), units.size());
      EXPECT_TRUE(frame[t].active);
      EXPECT_EQ(frame[t].color, "Red");
      EXPECT_EQ(frame[t].number, 0);
      // The frame keeps the order of the unit list, so frame[i] can be written to units[i].
      for (size_t i = 0; i < units.size(); ++i) EXPECT_EQ(frame[i].unit, units[i]);
    }
  // Target in the middle, step 0: heads next to the ends, tails behind.
  auto f = scenario::demo::ConvergeFrame(units, 3, 0);
  // The number shown is the place within the comet, 1 being its head. With the target at index 3,
  // the left side has the places 0 to 2 and the right side 6 down to 4.
  EXPECT_EQ(f[0].number, 1);
  EXPECT_EQ(f[0].color, "Cyan");
  EXPECT_EQ(f[2].number, 2);  // 0 - 1 wraps to place 2
  EXPECT_EQ(f[6].number, 1);  // the right comet starts at the far end
  EXPECT_EQ(f[4].number, 2);  // its second unit wraps to place 4
  EXPECT_EQ(f[5].number, 3);
}

TEST_F(Scenarios, DemoProgramsAreListedInOrder) {
  Start({.demo = true, .with_sim = false});
  auto a = Call("GET", "/scenarios/demo/programs");
  ASSERT_EQ(a.status, 200);
  // Compared as text, order included: a program added, renamed or moved must be changed here too.
  EXPECT_EQ(a.body.dump(),
            R"(["running_light","rainbow","wave","blink","show_ids","random","countdown",)"
            R"("alternating","firmware","wave_apply","rainbow_apply","pulse_apply",)"
            R"("cascade_apply","converge_apply","stress_apply","out_of_order_test",)"
            R"("multi_controller_burst"])");
}

TEST_F(Scenarios, EveryDemoProgramWritesToTheUnitsAndStopsCleanly) {
  Start();
  // The programs that run until stopped; the last three end by themselves.
  for (auto program : scenario::kDemoPrograms) {
    // These two stop by themselves, perhaps before the checks below have seen them. stress_apply
    // stays in and is stopped early like the others.
    if (program == "out_of_order_test" || program == "multi_controller_burst") continue;
    SCOPED_TRACE(std::string(program));
    const std::string id = StartDemo(std::string(program));
    ASSERT_TRUE(id.starts_with("demo-" + std::string(program) + "-"));
    // Waits for a lit unit before stopping, so that the dark units at the end show that the demo
    // cleaned up and not that it never wrote.
    ASSERT_TRUE(WaitUntil([&] { return !SimLitUnits().empty(); }));
    auto listed = Listed(id);
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)["mode"], "fire");
    EXPECT_EQ((*listed)["state"], "running");
    EXPECT_EQ((*listed)["name"], "Demo: " + std::string(program) + " on 127.0.0.1");
    // A demo is listed like a fire task but has no commands of its own, hence a total of 0.
    EXPECT_EQ((*listed)["total"], 0);
    EXPECT_EQ(Task(id)["id"], id);

    auto stop = Call("DELETE", "/scenarios/demo/" + id);
    ASSERT_EQ(stop.status, 200);
    EXPECT_EQ(stop.body, (Json{{"status", "stopped"}}));
    // The demo leaves the list only after its units are off, which is why the next check does not
    // wait.
    ASSERT_TRUE(WaitUntil([&] { return !Listed(id); }, 30s));
    // The end turns every unit off; nothing of the demo is stored.
    EXPECT_TRUE(SimAllDark()) << SimLitUnits().size();
    EXPECT_EQ(Call("GET", "/scenarios/tasks/" + id).status, 404);
  }
  // Checked after all programs have run: unlike tasks, demos write no history entry when they end.
  EXPECT_EQ(Call("GET", "/scenarios/tasks/history").body, Json::array());
}

TEST_F(Scenarios, DiagnosticProgramsReportTheirFigures) {
  Start();
  // Created before the demos start, because the figures are checked through the log lines they
  // write.
  foundation_test::LogCapture logs;
  const std::string order = StartDemo("out_of_order_test");
  ASSERT_TRUE(WaitUntil([&] { return !Listed(order); }, 60s));
  // The space at the end is part of the search text: without it "ok=100" would also match
  // "ok=1000".
  EXPECT_EQ(logs.Count("msg=\"out_of_order_test: done\" ip=127.0.0.1 sent=100 ok=100 "), 1u)
      << logs.Text();
  EXPECT_EQ(logs.Count(" pass=true"), 1u) << logs.Text();

  const std::string burst = StartDemo("multi_controller_burst");
  ASSERT_TRUE(WaitUntil([&] { return !Listed(burst); }, 60s));
  // One line per configured controller, the unanswered one included.
  EXPECT_EQ(logs.Count("msg=\"multi_controller_burst: ctrl\""), 2u) << logs.Text();
  EXPECT_EQ(logs.Count("msg=\"multi_controller_burst: done\" controllers=2 "), 1u);
  // Two controllers with ten units each are tried, but only the ten writes to slotsim succeed, so
  // the total is 10 and not 20.
  EXPECT_EQ(logs.Count(" total_written=10 "), 1u) << logs.Text();
  EXPECT_TRUE(SimAllDark());

  // Stopped early, the stress figures still come out, and the status held
  // them while it ran.
  const std::string stress = StartDemo("stress_apply");
  ASSERT_TRUE(WaitUntil([&] { return !SimLitUnits().empty(); }));
  ASSERT_EQ(Call("DELETE", "/scenarios/demo/" + stress).status, 200);
  ASSERT_TRUE(WaitUntil([&] { return !Listed(stress); }, 30s));
  EXPECT_EQ(logs.Count("msg=\"stress_apply: done\" ip=127.0.0.1 requests="), 1u) << logs.Text();
  EXPECT_EQ(logs.Count("msg=\"demo stopped\" program=stress_apply ip=127.0.0.1"), 1u);
}

TEST_F(Scenarios, ShowIDsKeepsTheIDsUntilStoppedAndOneDemoRunsPerController) {
  // Three IDs with gaps between them: a demo that used the range 1 to 10 would light ten units.
  Start({.ids = {3, 7, 9}});
  const std::string id = StartDemo("show_ids");
  ASSERT_TRUE(WaitUntil([&] { return SimLitUnits().size() == 3; }));
  for (auto& u : SimLitUnits()) {
    EXPECT_EQ(u["number"], u["unit"]);
    EXPECT_EQ(u["color"], "Cyan");
  }
  auto second =
      Call("POST", "/scenarios/demo/run", R"({"program":"wave","controller_ip":"127.0.0.1"})");
  EXPECT_EQ(second.status, 400);
  // The message names the running demo, so the caller knows which ID to stop.
  EXPECT_EQ(second.body["detail"], "controller 127.0.0.1 already has a running demo: " + id);
  // Another controller takes a demo of its own.
  const std::string other = StartDemo("blink", kOtherIP);
  EXPECT_TRUE(Listed(other));
  EXPECT_EQ(SimLitUnits().size(), 3u);  // still held

  // Requests that would start nothing are refused.
  const std::vector<Case> cases = {
      {"{", 400, "invalid json"},
      {R"({"program":7})", 400, "invalid json"},
      {R"({"program":"dance","controller_ip":"127.0.0.1"})", 400, "unknown demo program: dance"},
      {R"({"program":"wave","controller_ip":"127.0.0.9"})", 400, "controller 127.0.0.9 not found"},
  };
  // All of these are refused with 400, the unknown program and the unknown controller alike.
  ExpectAnswers("/scenarios/demo/run", cases);
  // Stopped through the task route like any running entry.
  ASSERT_EQ(Call("DELETE", "/scenarios/tasks/" + other).status, 200);
  ASSERT_EQ(Call("DELETE", "/scenarios/demo/" + id).status, 200);
  ASSERT_TRUE(WaitUntil([&] { return !Listed(id) && !Listed(other); }, 30s));
  EXPECT_TRUE(SimAllDark());
  auto gone = Call("DELETE", "/scenarios/demo/" + id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body["detail"], "task " + id + " not found");

  ASSERT_TRUE(deps_->assign.Start(kIP));
  auto busy =
      Call("POST", "/scenarios/demo/run", R"({"program":"wave","controller_ip":"127.0.0.1"})");
  // An ID assignment gives 409, whereas a demo already running on the controller gave 400 above.
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body["detail"], "assign_ids is running on 127.0.0.1");
  deps_->assign.Finish(kIP);
}

TEST_F(Scenarios, StoppedDemoFinishesTheApplyInProgressAndEndsAtItsNextStep) {
  Start();
  // Every answer of the controller takes half a second (within the Modbus
  // time-out): a demo stopped now is in the middle of an apply.
  sim_->Post("/api/settings", R"({"delay_ms":500})");
  const std::string id = StartDemo("show_ids");
  // At least two lit units show that the demo is partway through the ten, with the next write
  // probably under way.
  ASSERT_TRUE(WaitUntil([&] { return SimLitUnits().size() >= 2; }, 30s));
  ASSERT_EQ(Call("DELETE", "/scenarios/demo/" + id).status, 200);
  // The delay is removed after the stop, so that turning the units off does not take half a second
  // for each answer.
  sim_->Post("/api/settings", R"({"delay_ms":0})");
  ASSERT_TRUE(WaitUntil([&] { return !Listed(id); }, 60s));
  EXPECT_TRUE(SimAllDark());
  // Every write that reached the controller was recorded, the one under
  // way when the demo was stopped included, and no unit past it was lit.
  auto writes = (*platform::json::Parse(sim_->Get("/api/state")))["counters"]["writes"];
  auto recorded = deps_->rdb->HGet(Context::Background(), "ptl:stats:controllers", kIP);
  ASSERT_TRUE(recorded);
  // slotsim counts the writes that reached it and the service counts those it recorded. If the
  // stop had cut an apply off halfway, the write would have arrived without being recorded and the
  // two would differ.
  EXPECT_EQ(std::to_string(writes.get<int64_t>()), *recorded);
  // The demo lights the units in order. Starting the check at 6 leaves room for the few that may
  // follow the second one before the stop takes effect. A unit never lit has no field in the hash,
  // so the read gives nothing.
  for (int unit = 6; unit <= 10; ++unit)
    EXPECT_FALSE(deps_->rdb->HGet(Context::Background(), "ptl:stats:activations",
                                  "127.0.0.1:" + std::to_string(unit)))
        << unit;
}

TEST_F(Scenarios, ConvergeFollowsPressesOfItsTargetAndNeedsThreeUnits) {
  // Two units are too few for a target with a side to run on, so the demo ends without being
  // stopped.
  Start({.ids = {1, 2}});
  foundation_test::LogCapture logs;
  const std::string two = StartDemo("converge_apply");
  ASSERT_TRUE(WaitUntil([&] { return !Listed(two); }, 30s));
  EXPECT_EQ(logs.Count("msg=\"demo stopped\" program=converge_apply"), 1u);
  // Ends the first service by hand before slotsim goes, so that no loop is still talking to it;
  // the second Start then replaces all parts.
  TearDown();
  sim_.reset();

  Start();
  const std::string id = StartDemo("converge_apply");
  // The target is the one red unit that shows 0. The result 0 stands for none seen, which can
  // happen between two frames and is no valid unit number here.
  auto target = [&]() -> int64_t {
    for (auto& u : SimLitUnits())
      if (u["color"] == "Red" && u["number"] == 0) return u["unit"];
    return 0;
  };
  ASSERT_TRUE(WaitUntil([&] { return target() != 0; }));
  const int64_t first = target();
  // Picks a unit that is certainly not the target: 2 when the target is 1, otherwise 1.
  Press(int(first == 1 ? 2 : 1));  // not the target: ignored
  Press(int(first));
  ASSERT_TRUE(
      WaitUntil([&] { return logs.Count("msg=\"converge_apply: target changed\"") == 1; }, 30s))
      << logs.Text();
  // Requires a target that is really lit as well as different, so that a moment without a red unit
  // is not taken for a move.
  ASSERT_TRUE(WaitUntil([&] { return target() != 0 && target() != first; }));
  ASSERT_EQ(Call("DELETE", "/scenarios/demo/" + id).status, 200);
  ASSERT_TRUE(WaitUntil([&] { return !Listed(id); }, 30s));
  EXPECT_TRUE(SimAllDark());
}

// Release forgets this process's tasks without ending them: no end is
// written, no unit is touched, and the stored record still tells how the
// task stands. Taking the tasks up again starts each once, and a task taken
// up goes on from its confirmations.
TEST_F(Scenarios, ReleasedTaskStaysLitAndIsTakenUpOnce) {
  Start();
  // The number of writes slotsim has received. Comparing it before and after shows that no unit
  // was written to, even with a value it already had.
  auto writes = [&] {
    return (*platform::json::Parse(sim_->Get("/api/state")))["counters"]["writes"].get<int64_t>();
  };
  const std::string id =
      PostTask(R"({"id":"held","mode":"confirm","commands":[)" + Cmd(1) + "," + Cmd(2) + "]}");
  ASSERT_TRUE(WaitUntil([&] { return SimLit(1, "Green") && SimLit(2, "Green"); }));
  // Presses of "fun", which, unlike "led", write nothing to the unit.
  Press(1, "fun_btn_pressed");
  // Waits for the dark unit as well as the count, so that the write for it is included in the
  // number read next.
  ASSERT_TRUE(WaitUntil([&] { return Confirmed(id) == 1 && SimDark(1); }));
  const int64_t before = writes();

  EXPECT_EQ(deps_->engine->Release(), 1u);
  EXPECT_EQ(Call("GET", "/scenarios/tasks").body, Json::array());
  Press(2, "fun_btn_pressed");  // no task takes it
  // The record is still served although no running task stands behind it, and it must look
  // untouched: still running, with the one confirmation from before.
  Json held = Task(id);
  EXPECT_EQ(held["state"], "running");
  EXPECT_EQ(held["confirmed"], 1);
  EXPECT_FALSE(held.contains("finished_at"));
  EXPECT_EQ(Call("GET", "/scenarios/tasks/history").body, Json::array());
  EXPECT_TRUE(SimLit(2, "Green"));
  EXPECT_EQ(writes(), before);

  auto taken = deps_->engine->ResumeStored(Context::Background());
  ASSERT_TRUE(taken) << taken.error().Message();
  EXPECT_EQ(*taken, 1u);
  // The second call finds the task already running in this process and must not start it twice, so
  // it reports 0.
  auto again = deps_->engine->ResumeStored(Context::Background());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(Call("GET", "/scenarios/tasks").body.size(), 1u);
  // Unit 2 has to be pressed again, as its press during the release was lost to the task. Unit 1
  // needs none, since its confirmation was kept.
  Press(2);
  ASSERT_TRUE(WaitUntil([&] { return TaskIn(id, "completed"); }, 30s));
  Json done = Task(id);
  ASSERT_EQ(done["confirmations"].size(), 2u);
  EXPECT_EQ(done["confirmations"][0]["unit"], 1);
  EXPECT_EQ(done["confirmations"][1]["unit"], 2);
  EXPECT_TRUE(SimDark(2));
}

// A fire task released while it lights its units finishes its lighting
// when taken up, however long ago its "timeout_sec" would have passed: fire
// tasks have no time-out.
TEST_F(Scenarios, TakenUpFireTaskCompletesWhateverItsTimeOut) {
  Start();
  // Every write takes half a second: the task is caught half lit.
  sim_->Post("/api/settings", R"({"delay_ms":500})");
  // Three units at half a second or more each leave enough time between the first one lit and the
  // end to release the task in the middle.
  const std::string id = PostTask(R"({"id":"flash","mode":"fire","timeout_sec":1,"commands":[)" +
                                  Cmd(1) + "," + Cmd(2) + "," + Cmd(3) + "]}");
  ASSERT_TRUE(WaitUntil([&] { return SimLit(1, "Green"); }));
  ASSERT_EQ(deps_->engine->Release(), 1u);
  sim_->Post("/api/settings", R"({"delay_ms":0})");
  // Later than the task's "timeout_sec" of 1, counted from a moment after its start, so a time-out
  // applied by mistake would be over when the task is taken up.
  const auto later = std::chrono::system_clock::now() + 1500ms;
  ASSERT_TRUE(WaitUntil([&] { return std::chrono::system_clock::now() > later; }));

  auto taken = deps_->engine->ResumeStored(Context::Background());
  ASSERT_TRUE(taken && *taken == 1u);
  ASSERT_TRUE(WaitUntil([&] { return TaskIn(id, "completed"); }, 30s)) << Task(id).dump();
  // Units 2 and 3 were left to light at the release; all three being lit shows that the rest of
  // the commands was carried out.
  EXPECT_TRUE(SimLit(1, "Green") && SimLit(2, "Green") && SimLit(3, "Green"));
}

// The whole service on a loopback port with its poller, event hub and
// webhook senders; presses are made on slotsim's buttons.
class TasksOnSlotsim : public testsupport::RedisTest {
 protected:
  void Start() {
    sim_ = std::make_unique<SlotsimProcess>();
    config::Config cfg = testkit::QuickConfig(URL());
    // Every event; task confirmations only; and, for the controller, only
    // completed tasks.
    cfg.webhooks.push_back({hooks_.URL("/ok/all"), {}});
    // The second value is the filter by event name; an empty one, as in the target above, lets
    // every event through.
    cfg.webhooks.push_back({hooks_.URL("/ok/confirmed"), {"task_confirmed"}});
    config::Controller c;
    c.ip = kIP;
    c.port = sim_->ModbusPort();
    c.start_id = 1;
    c.end_id = 10;
    c.device_type = "2Sub_4Count";
    // A target set on the controller rather than on the whole service, with a filter of its own.
    c.webhooks.push_back({hooks_.URL("/ok/ctl-done"), {"task_completed"}});
    cfg.controllers.push_back(c);
    svc_ = std::make_unique<testkit::Service>(cfg, true, true);
    auto& rdb = *svc_->Deps().rdb;
    // The engine and the hub listen before anything is pressed.
    ASSERT_TRUE(WaitUntil([&] {
      // For two channels the reply is a flat list of name, count, name, count, so the counts are
      // elements 1 and 3. The button channel needs two listeners, the engine and the hub; the
      // scenario channel needs the hub alone.
      auto r = rdb.Do(Context::Background(),
                      {"PUBSUB", "NUMSUB", "ptl:button_events", "ptl:scenarios:events"});
      return r && r->elements.size() == 4 && r->elements[1].integer >= 2 &&
             r->elements[3].integer >= 1;
    }));
  }

  // Gives the same Answer as the in-process Dispatch, so both fixtures can share the flows. A
  // request that gets no response leaves the status at 0 and puts the error message into the text.
  Answer Http(const std::string& method, const std::string& path, const std::string& body = "") {
    platform::http::ClientRequest req;
    req.method = method;
    req.url = svc_->URL(path);
    req.body = body;
    req.headers.Set("Content-Type", "application/json");
    Answer a;
    auto res = platform::http::Do(Context::Background(), req);
    if (!res) {
      a.text = res.error().Message();
      return a;
    }
    a.status = res->status;
    a.text = res->body;
    if (auto j = platform::json::Parse(res->body); j) a.body = *j;
    return a;
  }
  Json Task(const std::string& id) { return Http("GET", "/scenarios/tasks/" + id).body; }
  int64_t Confirmed(const std::string& id) { return Task(id).value("confirmed", int64_t(-1)); }

  // Reads slotsim's own names for state and colour, where the other fixture reads registers. An
  // answer that cannot be parsed becomes an empty object, so the unit counts as neither lit nor
  // dark and a wait goes on.
  Json SimUnit(int unit) {
    return platform::json::Parse(sim_->Get("/api/units/" + std::to_string(unit)))
        .value_or(Json::object());
  }
  bool Lit(int unit, const std::string& color = "") {
    auto u = SimUnit(unit);
    return u["state"] == "Activated" && (color.empty() || u["color"] == color);
  }
  bool Dark(int unit) { return SimUnit(unit)["state"] == "Deactivated"; }
  // Click presses a button of the unit on slotsim; the poller finds it.
  void Click(int unit, const std::string& button = "led") {
    sim_->Post("/api/units/" + std::to_string(unit) + "/click",
               R"({"button":")" + button + R"("})");
  }
  // Pressed: how many presses the poller has found so far.
  int64_t Pressed() {
    auto n = svc_->Deps().rdb->Do(Context::Background(), {"XLEN", "ptl:events"});
    return n ? n->integer : -1;
  }
  // Clicks: buttons clicked on slotsim, each found by the poller before
  // the next.
  PressSource Clicks() {
    return {
        .post_task =
            [this](const std::string& body) { return Http("POST", "/scenarios/tasks", body); },
        .task = [this](const std::string& id) { return Task(id); },
        .press =
            [this](int unit, const std::string& button) {
              // Read before the click: the poller could otherwise find the press first, and the
              // wait for a higher number would never end. Waiting for each press keeps two clicks
              // from falling into one poll, where their order would be lost.
              const int64_t before = Pressed();
              Click(unit, button);
              ASSERT_TRUE(WaitUntil([&] { return Pressed() > before; }, 30s)) << "unit " << unit;
            },
        .lit = [this](int unit, const std::string& color) { return Lit(unit, color); },
        .dark = [this](int unit) { return Dark(unit); },
    };
  }
  // The event names one target received, in the order they arrived; with deliveries running side
  // by side this need not be the order they were sent in.
  std::vector<std::string> Events(const std::string& path) {
    std::vector<std::string> out;
    for (auto& b : hooks_.HitsOf(path)) out.push_back(b.value("event", ""));
    return out;
  }

  // Declared first so that it is destroyed last: the service, which sends to it and polls slotsim,
  // goes before both.
  testkit::Receiver hooks_;
  std::unique_ptr<SlotsimProcess> sim_;
  std::unique_ptr<testkit::Service> svc_;
};

TEST_F(TasksOnSlotsim, ConfirmTaskDarkensPressedUnitsAndReportsEveryStep) {
  Start();
  testsupport::WsClient ws;
  ASSERT_TRUE(ws.Connect(svc_->Port(), "/ws/events"));
  // A finished connection does not mean that the hub already knows the client, so its client count
  // is waited for; frames sent before that would be missed.
  ASSERT_TRUE(WaitUntil([&] { return svc_->Deps().hub->Clients() == 1; }));
  auto channel = svc_->Deps().rdb->Subscribe(Context::Background(), {"ptl:scenarios:events"});
  ASSERT_TRUE(channel);

  ConfirmFlow(Clicks(), "pick");
  if (HasFatalFailure()) return;

  // The channel: three confirmations, then the end.
  std::vector<Json> published;
  while (published.size() < 4) {
    auto m = (*channel)->Receive(Context::Background(), 30s);
    ASSERT_TRUE(m) << m.error().Message();
    published.push_back(*platform::json::Parse(m->payload));
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(published[i]["type"], "scenario_event");
    // The third message already has all three confirmations and still says "running": the last
    // confirmation is published before the end, as a message of its own.
    EXPECT_EQ(published[i]["status"]["confirmed"], i + 1);
    EXPECT_EQ(published[i]["status"]["state"], "running");
  }
  EXPECT_EQ(published[3]["status"]["state"], "completed");

  // /ws/events: the presses and, in the same order, the scenario events.
  std::vector<Json> scenario_frames;
  int presses = 0;
  // Button and scenario frames can come mixed in any way, so the loop reads until it has enough of
  // both kinds and skips frames of other types.
  while (scenario_frames.size() < 4 || presses < 4) {
    auto frame = ws.Receive(30s);
    ASSERT_TRUE(frame);
    auto f = *platform::json::Parse(*frame);
    if (f.value("type", "") == "scenario_event") scenario_frames.push_back(f);
    if (f.value("type", "") == "button_event") ++presses;
  }
  // The press of unit 7 is among the four: /ws/events shows every press, whether a task takes it
  // or not.
  EXPECT_EQ(presses, 4);
  EXPECT_EQ(scenario_frames[0]["status"]["confirmations"][0]["unit"], 2);
  EXPECT_EQ(scenario_frames[3]["status"]["state"], "completed");

  // Webhooks with their filters.
  ASSERT_TRUE(WaitUntil([&] { return hooks_.Count("/ok/ctl-done") == 1; }, 30s));
  ASSERT_TRUE(WaitUntil([&] { return hooks_.Count("/ok/confirmed") == 3; }, 30s));
  // Every event: 3 confirmations, the end, and each of the 4 presses twice
  // (from the poller and relayed by the engine).
  auto count = [&](const std::string& event) {
    auto all = Events("/ok/all");
    return std::count(all.begin(), all.end(), event);
  };
  // Deliveries to one target run side by side: the end may arrive before
  // the last confirmation.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return count("button") == 8 && count("task_confirmed") == 3 && count("task_completed") == 1;
      },
      30s))
      << count("button");
  EXPECT_EQ(count("task_completed"), 1);
  EXPECT_EQ(Events("/ok/confirmed"),
            (std::vector<std::string>{"task_confirmed", "task_confirmed", "task_confirmed"}));
  // The delivery was waited for above, so the first entry exists.
  auto end = hooks_.HitsOf("/ok/ctl-done")[0];
  EXPECT_EQ(end["event"], "task_completed");
  EXPECT_EQ(end["status"]["id"], "pick");
  EXPECT_EQ(end["status"]["confirmed"], 3);
}

TEST_F(TasksOnSlotsim, GuideHighlightFollowsPriorityAndFireCompletesAtOnce) {
  Start();
  GuideFlow(Clicks(), "guide", "Yellow");
  if (HasFatalFailure()) return;

  // Fire: lit and completed without a press.
  auto fire = Http(
      "POST", "/scenarios/tasks",
      R"({"id":"fire","mode":"fire","commands":[)" + Cmd(8, "Pink") + "," + Cmd(9, "White") + "]}");
  ASSERT_EQ(fire.status, 201);
  ASSERT_TRUE(WaitUntil([&] { return Task("fire").value("state", "") == "completed"; }, 30s));
  // Two commands and no press: for a fire task the figure counts the commands carried out.
  EXPECT_EQ(Task("fire")["confirmed"], 2);
  EXPECT_TRUE(Lit(8, "Pink") && Lit(9, "White"));
  // Both ends reached the controller's "task_completed" webhook, nothing else.
  ASSERT_TRUE(WaitUntil([&] { return hooks_.Count("/ok/ctl-done") == 2; }, 30s));
  // One end from the guide task and one from the fire task. The guide's three confirmations did
  // not get through the filter.
  EXPECT_EQ(Events("/ok/ctl-done"), (std::vector<std::string>{"task_completed", "task_completed"}));
}

}  // namespace
}  // namespace slotd
