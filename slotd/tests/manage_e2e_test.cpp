// The management routes through slotd's router: controllers added, changed
// and removed at run time against a real slotsim, ID assignment, the visual
// self-test, reachability, reboot, and the configuration routes with their
// saves.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "foundation/tests/env_var.hpp"
#include "foundation/url_mask.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/redis.hpp"
#include "slotd/src/config/config.hpp"
#include "slotd/tests/bus_testing.hpp"
#include "slotd/tests/service_testing.hpp"
#include "tests/support/blackhole.hpp"
#include "tests/support/support.hpp"

namespace slotd {
namespace {

using namespace std::chrono_literals;
using platform::json::Json;
using testkit::Answer;
using testkit::ServiceUnderTest;
using testkit::WaitUntil;
using testsupport::SlotsimProcess;

constexpr const char* kIP = "127.0.0.1";

class Manage : public testsupport::RedisTest {
 protected:
  // Start: slotd with the given controllers (none by default), its config
  // file in a temporary directory.
  void Start(std::vector<config::Controller> controllers = {}, bool demo = false,
             app::Tuning tuning = {}) {
    config::Config cfg;
    cfg.demo = demo;
    cfg.broadcast_delay_ms = 20;
    cfg.modbus_timeout_sec = 1;
    cfg.controllers = std::move(controllers);
    cfg.config_path = ConfigPath();
    testsupport::WriteFile(ConfigPath(), "{}");
    svc_ = std::make_unique<ServiceUnderTest>(cfg, URL(), tuning);
  }
  std::string ConfigPath() const { return dir_.File("config.json"); }
  Json SavedFile() const {
    auto j = platform::json::Parse(testsupport::ReadFile(ConfigPath()));
    return j ? *j : Json();
  }
  Answer Call(const std::string& m, const std::string& t, const std::string& b = "") {
    return svc_->Call(m, t, b);
  }
  std::string Redis(const std::string& cmd) { return testsupport::SharedRedis().Command(cmd); }
  void Set(const std::string& key, const std::string& value) {
    ASSERT_TRUE(svc_->Deps().rdb->Set(platform::Context::Background(), key, value));
  }
  Json SimUnit(int unit) {
    return *platform::json::Parse(sim_->Get("/api/units/" + std::to_string(unit)));
  }
  std::string SimPort() const { return std::to_string(sim_->ModbusPort()); }

  testsupport::TempDir dir_;
  std::unique_ptr<SlotsimProcess> sim_ =
      std::make_unique<SlotsimProcess>(SlotsimProcess::Options{.units = "1-3"});
  std::unique_ptr<ServiceUnderTest> svc_;
};

TEST_F(Manage, AddedControllerIsListedSavedAndDrivenAtOnce) {
  Start();
  auto a = Call("POST", "/controllers",
                R"({"ip":"127.0.0.1","port":)" + SimPort() + R"(,"start_id":1,"end_id":3})");
  ASSERT_EQ(a.status, 201) << a.text;
  EXPECT_EQ(a.body, Json::parse(R"({"ip":"127.0.0.1","port":)" + SimPort() +
                                R"(,"start_id":1,"end_id":3,"device_type":"2Sub_4Count"})"));
  EXPECT_EQ(SavedFile()["controllers"][0]["ip"], kIP);

  // Its scheduler runs: a unit lights on the emulator.
  auto on = Call("POST", "/turn_on",
                 R"({"controller_ip":"127.0.0.1","commands":[{"unit":2,"number":42}]})");
  ASSERT_EQ(on.status, 200) << on.text;
  EXPECT_EQ(SimUnit(2)["registers"][4], 42);

  auto list = Call("GET", "/controllers");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body.size(), 1u);
  EXPECT_EQ(list.body[0]["online"], false);
  Set("ptl:127.0.0.1:status", R"({"online":true})");
  EXPECT_EQ(Call("GET", "/controllers").body[0]["online"], true);
}

TEST_F(Manage, AddRefusesWhatNoControllerCanBe) {
  Start({testkit::Controller(kIP, sim_->ModbusPort(), 1, 3)});
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  const std::vector<Case> cases{
      {"{", 400, "invalid json"},
      {R"({"ip":"controller-1","end_id":3})", 400, "invalid IP address"},
      {R"({"ip":"127.0.0.2/x","end_id":3})", 400, "invalid IP address"},
      {R"({"ip":"127.0.0.2","ids":[5,0,300]})", 400, "PTL id 0 вне допустимого диапазона 1-247"},
      {R"({"ip":"127.0.0.2"})", 400, "end_id must be >= start_id"},
      {R"({"ip":"127.0.0.2","start_id":9,"end_id":3})", 400, "end_id must be >= start_id"},
      {R"({"ip":"127.0.0.1","end_id":3})", 409, "controller 127.0.0.1 already exists"},
  };
  for (const auto& c : cases) {
    auto a = Call("POST", "/controllers", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body["detail"], c.message) << c.body;
  }
  EXPECT_EQ(Call("GET", "/controllers").body.size(), 1u);

  auto list = Call("POST", "/controllers", R"({"ip":"127.0.0.2","ids":[5,9]})");
  ASSERT_EQ(list.status, 201);
  EXPECT_FALSE(list.body.contains("start_id"));
  EXPECT_EQ(list.body["ids"], Json::parse("[5,9]"));
  EXPECT_EQ(list.body["port"], 502);
  auto capped = Call("POST", "/controllers", R"({"ip":"127.0.0.4","end_id":300})");
  ASSERT_EQ(capped.status, 201);
  EXPECT_EQ(capped.body["start_id"], 1);
  EXPECT_EQ(capped.body["end_id"], 247);
}

// An update that names no range keeps a controller's ID list: before, it
// switched the controller to the range 0..0, dropped its units' keys and
// left it addressed as unit 0, the broadcast address.
TEST_F(Manage, UpdateSwitchesToRangeAddressingOnlyWhenARangeIsSent) {
  auto c = testkit::Controller(kIP, sim_->ModbusPort(), 0, 0);
  c.ids = {2, 3};
  Start({c});
  Set("ptl:127.0.0.1:2:actual", R"({"unit":2})");

  auto hooks = Call("PUT", "/controllers/127.0.0.1",
                    R"({"webhooks":[{"url":"http://127.0.0.1:9/h","events":["button"]}]})");
  ASSERT_EQ(hooks.status, 200) << hooks.text;
  EXPECT_EQ(hooks.body["ids"], Json::parse("[2,3]"));
  EXPECT_FALSE(hooks.body.contains("start_id"));
  EXPECT_EQ(hooks.body["webhooks"][0]["events"][0], "button");
  auto port = Call("PUT", "/controllers/127.0.0.1", R"({"port":1502})");
  EXPECT_EQ(port.body["ids"], Json::parse("[2,3]"));
  EXPECT_EQ(port.body["port"], 1502);
  EXPECT_EQ(Redis("EXISTS ptl:127.0.0.1:2:actual"), ":1");
  EXPECT_EQ(SavedFile()["controllers"][0]["ids"], Json::parse("[2,3]"));

  // Refused updates change nothing.
  struct Case {
    std::string body;
    std::string message;
  };
  for (const auto& bad : std::vector<Case>{
           {R"({"ids":[1,248]})", "PTL id 248 вне допустимого диапазона 1-247"},
           {R"({"start_id":9,"end_id":4})", "end_id must be >= start_id"},
           {R"({"end_id":"x"})", "invalid json"},
       }) {
    auto a = Call("PUT", "/controllers/127.0.0.1", bad.body);
    EXPECT_EQ(a.status, 400) << bad.body;
    EXPECT_EQ(a.body["detail"], bad.message) << bad.body;
  }
  EXPECT_EQ(svc_->Deps().CfgSnapshot().controllers[0].ids, (std::vector<int64_t>{2, 3}));

  // A range replaces the list; an end far beyond the last unit ID is capped;
  // units that left the controller lose their keys.
  auto range = Call("PUT", "/controllers/127.0.0.1", R"({"start_id":3,"end_id":2000000000})");
  ASSERT_EQ(range.status, 200) << range.text;
  EXPECT_FALSE(range.body.contains("ids"));
  EXPECT_EQ(range.body["start_id"], 3);
  EXPECT_EQ(range.body["end_id"], 247);
  EXPECT_EQ(Redis("EXISTS ptl:127.0.0.1:2:actual"), ":0");

  EXPECT_EQ(Call("PUT", "/controllers/127.0.0.9", "{}").status, 404);
}

TEST_F(Manage, RemoveDropsTheControllersKeysSchedulerAndSavedEntry) {
  Start({testkit::Controller(kIP, sim_->ModbusPort(), 1, 2),
         testkit::Controller("127.0.0.2", 1, 1, 1)});
  for (std::string key :
       {"ptl:127.0.0.1:1:actual", "ptl:127.0.0.1:2:softpress", "ptl:127.0.0.1:2:health",
        "ptl:127.0.0.1:applied_seq", "ptl:127.0.0.1:status", "ptl:127.0.0.2:1:actual"}) {
    Redis("SET " + key + " x");
  }
  auto a = Call("DELETE", "/controllers/127.0.0.1");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, Json::parse(R"({"ip":"127.0.0.1","status":"removed"})"));
  EXPECT_EQ(Redis("KEYS ptl:127.0.0.1:*"), "*0");
  EXPECT_EQ(Redis("EXISTS ptl:127.0.0.2:1:actual"), ":1");
  EXPECT_EQ(svc_->Deps().schedulers.Get(kIP), nullptr);
  EXPECT_EQ(SavedFile()["controllers"].size(), 1u);
  EXPECT_EQ(Call("DELETE", "/controllers/127.0.0.1").body["detail"],
            "controller 127.0.0.1 not found");

  // Added again, it gets a running scheduler of its own.
  ASSERT_EQ(Call("POST", "/controllers",
                 R"({"ip":"127.0.0.1","port":)" + SimPort() + R"(,"start_id":1,"end_id":3})")
                .status,
            201);
  EXPECT_EQ(Call("POST", "/turn_on",
                 R"({"controller_ip":"127.0.0.1","commands":[{"unit":1,"number":7}]})")
                .status,
            200);
  EXPECT_EQ(SimUnit(1)["registers"][4], 7);
}

// A new port is dialled at once: the pool no longer keeps the endpoint the
// controller had when it was added.
TEST_F(Manage, PortChangeTakesEffectAtOnce) {
  Start({testkit::Controller(kIP, testsupport::FreePort(), 1, 3)});
  auto moved = Call("PUT", "/controllers/127.0.0.1", R"({"port":)" + SimPort() + "}");
  ASSERT_EQ(moved.status, 200) << moved.text;
  auto on = Call("POST", "/turn_on",
                 R"({"controller_ip":"127.0.0.1","commands":[{"unit":3,"number":31}]})");
  ASSERT_EQ(on.status, 200) << on.text;
  EXPECT_EQ(SimUnit(3)["registers"][4], 31);
}

// Adds and removes of one address racing each other leave the
// configuration, the scheduler table and the pool in step, and a later add
// dials the port it names.
TEST_F(Manage, RacingAddsAndRemovesLeaveNothingBehind) {
  Start();
  const std::string dead = std::to_string(testsupport::FreePort());
  auto churn = [&] {
    for (int i = 0; i < 40; ++i) {
      (void)Call("POST", "/controllers",
                 R"({"ip":"127.0.0.1","port":)" + dead + R"(,"start_id":1,"end_id":3})");
      (void)Call("DELETE", "/controllers/127.0.0.1");
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) threads.emplace_back(churn);
  for (auto& t : threads) t.join();

  auto& deps = svc_->Deps();
  const bool configured = !deps.CfgSnapshot().controllers.empty();
  EXPECT_EQ(deps.schedulers.Get(kIP) != nullptr, configured);
  EXPECT_EQ(deps.pool->Known(kIP), configured);
  // The file ends as the last change, never older than memory.
  EXPECT_EQ(SavedFile()["controllers"].size(), configured ? 1u : 0u) << SavedFile().dump();
  EXPECT_EQ(Call("GET", "/controllers").body.size(), configured ? 1u : 0u);
  (void)Call("DELETE", "/controllers/127.0.0.1");
  EXPECT_EQ(deps.schedulers.Get(kIP), nullptr);
  EXPECT_FALSE(deps.pool->Known(kIP));

  ASSERT_EQ(Call("POST", "/controllers",
                 R"({"ip":"127.0.0.1","port":)" + SimPort() + R"(,"start_id":1,"end_id":3})")
                .status,
            201);
  auto on = Call("POST", "/turn_on",
                 R"({"controller_ip":"127.0.0.1","commands":[{"unit":2,"number":77}]})");
  ASSERT_EQ(on.status, 200) << on.text;
  EXPECT_EQ(SimUnit(2)["registers"][4], 77);
}

// A task waiting for presses on a controller that goes away (removed, or
// left out of an imported configuration) ends as cancelled, with the reason
// in its record; tasks elsewhere go on.
TEST_F(Manage, ControllerThatGoesAwayEndsItsTasks) {
  Start({testkit::Controller(kIP, sim_->ModbusPort(), 1, 3),
         testkit::Controller("127.0.0.2", sim_->ModbusPort(), 1, 3),
         testkit::Controller("127.0.0.3", sim_->ModbusPort(), 1, 3)});
  auto task = [&](const std::string& id, const std::string& ip) {
    auto a = Call("POST", "/scenarios/tasks",
                  R"({"id":")" + id + R"(","mode":"confirm","commands":[{"controller_ip":")" + ip +
                      R"(","unit":1,"number":5,"color":"Green"}]})");
    ASSERT_EQ(a.status, 201) << a.text;
  };
  task("on-1", "127.0.0.1");
  task("on-2", "127.0.0.2");
  task("on-3", "127.0.0.3");
  auto state = [&](const std::string& id) { return Call("GET", "/scenarios/tasks/" + id).body; };

  ASSERT_EQ(Call("DELETE", "/controllers/127.0.0.1").status, 200);
  ASSERT_TRUE(WaitUntil([&] { return state("on-1")["state"] == "cancelled"; }, 30s))
      << state("on-1");
  EXPECT_EQ(state("on-1")["reason"], "controller 127.0.0.1 removed");

  auto doc = Call("GET", "/config").body;
  doc["controllers"].erase(0);  // 127.0.0.2 leaves, 127.0.0.3 stays
  ASSERT_EQ(Call("POST", "/config/import", doc.dump()).status, 200);
  ASSERT_TRUE(WaitUntil([&] { return state("on-2")["state"] == "cancelled"; }, 30s))
      << state("on-2");
  EXPECT_EQ(state("on-2")["reason"], "controller 127.0.0.2 removed by a configuration import");
  EXPECT_EQ(svc_->Deps().schedulers.Get("127.0.0.2"), nullptr);
  EXPECT_EQ(state("on-3")["state"], "running");
  EXPECT_FALSE(state("on-3").contains("reason"));
}

TEST_F(Manage, RunningTasksAreCapped) {
  app::Tuning tuning;
  tuning.max_tasks = 3;
  Start({testkit::Controller(kIP, sim_->ModbusPort(), 1, 3)}, false, tuning);
  auto run = [&](const std::string& id) {
    return Call("POST", "/scenarios/tasks",
                R"({"id":")" + id +
                    R"(","mode":"confirm","commands":[{"controller_ip":"127.0.0.1","unit":2}]})");
  };
  for (const char* id : {"a", "b", "c"}) ASSERT_EQ(run(id).status, 201) << id;
  auto refused = run("d");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body["detail"], "too many running tasks (at most 3)");
  ASSERT_EQ(Call("DELETE", "/scenarios/tasks/a").status, 200);
  EXPECT_TRUE(WaitUntil([&] { return run("d").status == 201; }, 30s));
}

TEST_F(Manage, AssignmentNeedsARangeOfUnitIDs) {
  auto listed = testkit::Controller("127.0.0.2", sim_->ModbusPort(), 0, 0);
  listed.ids = {1, 2};
  app::Tuning tuning;
  tuning.assign_id_wait = 300ms;
  Start({testkit::Controller(kIP, sim_->ModbusPort(), 1, 5), listed}, false, tuning);

  auto refused = Call("POST", "/assign_ids", R"({"controller_ip":"127.0.0.2","command":"start"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["detail"],
            "controller 127.0.0.2 has no unit ID range to assign (start_id..end_id within 1-247)");
  EXPECT_EQ(Call("GET", "/assign_ids/status").body, Json::parse(R"({"status":"not running"})"));

  struct Case {
    std::string body;
    int status;
    std::string detail;
  };
  for (const auto& c : std::vector<Case>{
           {"[", 400, "invalid json"},
           {R"({"controller_ip":"127.0.0.9","command":"start"})", 404,
            "controller 127.0.0.9 not found"},
           {R"({"controller_ip":"127.0.0.1","command":"go"})", 400, "Unknown command"},
       }) {
    auto a = Call("POST", "/assign_ids", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body["detail"], c.detail) << c.body;
  }
  EXPECT_EQ(Call("POST", "/assign_ids", R"({"controller_ip":"127.0.0.1","command":"stop"})").body,
            Json::parse(R"({"status":"not running"})"));

  // Units 1..3 answer, 4 and 5 do not: each of those is given up after the
  // time limit, not after 999 reads.
  auto started = Call("POST", "/assign_ids",
                      R"({"controller_ip":"127.0.0.1","command":"start","start_from":2})");
  ASSERT_EQ(started.status, 200) << started.text;
  EXPECT_EQ(started.body, Json::parse(R"({"start_from":2,"status":"started"})"));
  EXPECT_EQ(Call("POST", "/assign_ids", R"({"controller_ip":"127.0.0.1","command":"start"})")
                .body["detail"],
            "assign_ids already running for 127.0.0.1");
  EXPECT_EQ(Call("GET", "/assign_ids/status?controller_ip=127.0.0.1").body["status"], "running");
  EXPECT_EQ(Call("GET", "/assign_ids/status").body,
            Json::parse(R"({"controllers":["127.0.0.1"],"status":"running"})"));
  // The self-test stands aside meanwhile.
  EXPECT_EQ(Call("GET", "/check").status, 409);
  EXPECT_TRUE(WaitUntil([&] { return !svc_->Deps().assign.IsRunning(kIP); }, 60s));
}

TEST_F(Manage, CheckLightsEveryUnitInOneColour) {
  Start({testkit::Controller(kIP, sim_->ModbusPort(), 1, 3)});
  auto a = Call("GET", "/check");
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body, Json::object());
  const auto colour = SimUnit(1)["registers"][2];
  for (int u = 1; u <= 3; ++u) {
    auto regs = SimUnit(u)["registers"];
    EXPECT_EQ(regs[0], 1) << u;
    EXPECT_EQ(regs[2], colour) << u;
    EXPECT_EQ(regs[4], 8888) << u;
    EXPECT_EQ(regs[5], 88) << u;
  }
  EXPECT_EQ(Call("GET", "/check?ip=127.0.0.9").body["detail"],
            "Controller 127.0.0.9 not exists in configuration");
}

TEST_F(Manage, AliveAndReboot) {
  Start({testkit::Controller(kIP, sim_->ModbusPort(), 1, 3)});
  auto alive = Call("GET", "/alive");
  ASSERT_EQ(alive.status, 200);
  ASSERT_EQ(alive.body.size(), 1u);
  EXPECT_EQ(alive.body[0]["controller_ip"], kIP);
  EXPECT_EQ(alive.body[0]["controller_port"], sim_->ModbusPort());
  EXPECT_TRUE(alive.body[0]["reachable"].is_boolean());
  EXPECT_EQ(Call("GET", "/alive?ip=127.0.0.9").body, Json::array());

  EXPECT_EQ(Call("POST", "/reboot", R"({"ips":["127.0.0.1/x?"]})").body["detail"],
            "invalid IP address");
  EXPECT_EQ(Call("POST", "/reboot", "x").body["detail"], "invalid json");
  Json many = Json::array();
  for (int i = 0; i < 1001; ++i) many.push_back("127.0.0.77");
  auto tooMany = Call("POST", "/reboot", Json{{"ips", many}}.dump());
  EXPECT_EQ(tooMany.status, 400);
  EXPECT_EQ(tooMany.body["detail"], "too many IP addresses (at most 1000)");
  // Nothing listens on port 80 of this address: the attempt fails in the
  // background and the answer does not wait for it.
  EXPECT_EQ(Call("POST", "/reboot", R"({"ips":["127.0.0.77"]})").body,
            Json::parse(R"({"count":1,"status":"started"})"));
}

// Threads: the number of threads of this process now.
int Threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return 0;
}

// Reboot requests run on a few workers shared by every request: a thousand
// addresses whose web interface never answers start no thread each.
TEST_F(Manage, RebootsRunOnBoundedWorkers) {
  testsupport::Blackhole web;
  app::Tuning tuning;
  tuning.outreach.http_port = web.Port();
  tuning.outreach.reboot_timeout = 300s;
  tuning.outreach.reboot_queue = 2500;
  Start({}, false, tuning);
  const size_t workers = tuning.outreach.reboot_workers;
  Json many = Json::array();
  for (int i = 0; i < 1000; ++i) many.push_back(kIP);
  const int before = Threads();
  for (int request = 0; request < 2; ++request) {
    auto a = Call("POST", "/reboot", Json{{"ips", many}}.dump());
    ASSERT_EQ(a.status, 200) << a.text;
    EXPECT_EQ(a.body, Json::parse(R"({"count":1000,"status":"started"})"));
  }
  ASSERT_TRUE(WaitUntil([&] { return web.Accepted() >= int(workers); }, 30s));
  EXPECT_LE(Threads(), before + int(workers) + 8);
  EXPECT_EQ(web.Accepted(), int(workers));
  EXPECT_EQ(svc_->Deps().outreach->RebootsPending(), 2000u);
  // The queue has room for a bounded number of requests.
  auto full = Call("POST", "/reboot", Json{{"ips", many}}.dump());
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.body["detail"], "too many reboot requests in progress");
}

// A reboot is the gateway's restart request on its web port.
TEST_F(Manage, RebootSendsTheGatewaysRestartRequest) {
  std::mutex mu;
  std::vector<std::string> seen;
  auto router = std::make_shared<platform::http::Router>();
  router->NotFound([&](platform::http::Request& req, platform::http::Response& res) {
    {
      std::lock_guard lock(mu);
      seen.push_back(req.method + " " + req.target);
    }
    res.Set(200, "text/html", "ok");
  });
  platform::http::Server web(router);
  ASSERT_TRUE(web.Listen("127.0.0.1", 0));
  auto stop = platform::Context::WithCancel(platform::Context::Background());
  std::thread serving([&] { (void)web.Serve(stop); });
  app::Tuning tuning;
  tuning.outreach.http_port = web.Port();
  Start({}, false, tuning);
  auto a = Call("POST", "/reboot", Json{{"ips", Json::array({kIP})}}.dump());
  EXPECT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body, Json::parse(R"({"count":1,"status":"started"})"));
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return !seen.empty();
  }));
  stop.Cancel();
  serving.join();
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, std::vector<std::string>{"GET /login.cgi?restart"});
}

// Reachability probes of many controllers, from several requests at once,
// share a bounded set of workers.
TEST_F(Manage, AliveProbesRunOnBoundedWorkers) {
  std::vector<config::Controller> controllers;
  for (int i = 1; i <= 200; ++i)
    controllers.push_back(testkit::Controller("127.0.1." + std::to_string(i), 1, 1, 1));
  app::Tuning tuning;
  Start(controllers, false, tuning);
  const int before = Threads();
  std::atomic<bool> done{false};
  std::atomic<int> peak{0};
  std::thread sampler([&] {
    while (!done) peak = std::max(peak.load(), Threads());
  });
  std::vector<std::thread> callers;
  std::atomic<size_t> answered{0};
  for (int c = 0; c < 3; ++c)
    callers.emplace_back([&] {
      auto a = Call("GET", "/alive");
      answered += a.body.size();
    });
  for (auto& t : callers) t.join();
  done = true;
  sampler.join();
  EXPECT_EQ(answered.load(), 600u);
  EXPECT_LE(peak.load(), before + int(tuning.outreach.probe_workers) + 3 + 8);
}

TEST_F(Manage, DemoModeReportsWithoutDeviceTraffic) {
  Start({testkit::Controller(kIP, sim_->ModbusPort(), 1, 10)}, true);
  EXPECT_EQ(Call("POST", "/reboot", R"({"ips":["127.0.0.1","127.0.0.2"]})").body,
            Json::parse(R"j({"count":2,"status":"started (demo)"})j"));
  EXPECT_EQ(Call("GET", "/alive").body[0]["reachable"], true);
  ASSERT_EQ(
      Call("POST", "/assign_ids", R"({"controller_ip":"127.0.0.1","command":"start"})").status,
      200);
  EXPECT_TRUE(WaitUntil([&] { return !svc_->Deps().assign.IsRunning(kIP); }, 30s));
}

// ---- configuration routes ----

TEST_F(Manage, ConfigUpdateChangesOnlyItsSettingsAndSavesEverySetting) {
  Start();
  auto before = Call("GET", "/config");
  ASSERT_EQ(before.status, 200);
  for (const char* key : {"telemetry_enabled", "telemetry_url", "health_scan_interval_sec",
                          "drift_fix_disabled", "db_path", "controllers"}) {
    EXPECT_TRUE(before.body.contains(key)) << key;
  }

  auto a = Call("PUT", "/config",
                R"({"poll_interval_ms":0,"apply_timeout_sec":-3,"reconcile_interval_sec":7,
                    "telemetry_enabled":false,"telemetry_url":"","api_port":1,
                    "webhooks":[{"url":"http://127.0.0.1:9/h","events":[]}]})");
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body["poll_interval_ms"], before.body["poll_interval_ms"]);
  EXPECT_EQ(a.body["apply_timeout_sec"], before.body["apply_timeout_sec"]);
  EXPECT_EQ(a.body["reconcile_interval_sec"], 7);
  EXPECT_EQ(a.body["api_port"], before.body["api_port"]);
  EXPECT_FALSE(svc_->Deps().tel_enabled.load());

  // The opt-out survives the save and a restart.
  auto saved = SavedFile();
  EXPECT_EQ(saved["telemetry_enabled"], false);
  EXPECT_TRUE(saved.contains("health_scan_interval_sec"));
  const std::string path = ConfigPath();
  foundation_test::EnvVar env("APP_CONFIG", path.c_str());
  auto reloaded = config::Load();
  ASSERT_TRUE(reloaded) << reloaded.error().Message();
  EXPECT_FALSE(reloaded->telemetry_enabled);
  EXPECT_EQ(reloaded->reconcile_interval_sec, 7);

  EXPECT_EQ(Call("PUT", "/config", R"({"webhooks":[]})").body.contains("webhooks"), false);
  EXPECT_EQ(Call("PUT", "/config", "nope").body["detail"], "invalid json");
  EXPECT_EQ(Call("PUT", "/config", R"({"demo":"yes"})").body["detail"], "invalid json");
}

TEST_F(Manage, ImportReplacesTheRecordWithControllersWithinRange) {
  Start();
  auto a = Call("POST", "/config/import",
                R"({"controllers":[{"ip":"127.0.0.1","end_id":2000000000},
                                   {"ip":"127.0.0.2","ids":[4]}],
                    "telemetry_enabled":false})");
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body, Json::parse(R"({"message":"restart recommended to apply all changes",
                                    "status":"imported"})"));
  auto cfg = svc_->Deps().CfgSnapshot();
  ASSERT_EQ(cfg.controllers.size(), 2u);
  EXPECT_EQ(cfg.controllers[0].port, 502);
  EXPECT_EQ(cfg.controllers[0].device_type, "2Sub_4Count");
  EXPECT_EQ(cfg.controllers[0].start_id, 1);
  EXPECT_EQ(cfg.controllers[0].end_id, 247);
  EXPECT_EQ(cfg.config_path, ConfigPath());  // the running file is kept
  EXPECT_FALSE(svc_->Deps().tel_enabled.load());
  EXPECT_EQ(SavedFile()["controllers"][0]["end_id"], 247);

  struct Case {
    std::string body;
    std::string detail_prefix;
  };
  for (const auto& c : std::vector<Case>{
           {"{", "invalid json: "},
           {R"({"api_port":"x"})", "invalid json: "},
           {R"({"controllers":[{"ip":"127.0.0.1","ids":[0]}]})",
            "PTL id 0 вне допустимого диапазона 1-247"},
           {R"({"controllers":[{"ip":"127.0.0.1"}]})", "end_id must be >= start_id"},
       }) {
    auto bad = Call("POST", "/config/import", c.body);
    EXPECT_EQ(bad.status, 400) << c.body;
    EXPECT_TRUE(bad.body["detail"].get<std::string>().starts_with(c.detail_prefix))
        << bad.body.dump();
  }
  EXPECT_EQ(svc_->Deps().CfgSnapshot().controllers.size(), 2u);
}

// A document with only some members takes the defaults for the others, in
// the saved file and in the running record, as loading it would: an import
// of just the controllers neither zeroes the health thresholds nor leaves a
// file the service cannot start from.
TEST_F(Manage, ImportDecodesOntoTheDefaults) {
  Start();
  ASSERT_EQ(Call("POST", "/config/import",
                 R"({"controllers":[{"ip":"127.0.0.1","start_id":1,"end_id":3}]})")
                .status,
            200);
  const config::Config defaults;
  const auto live = svc_->Deps().CfgSnapshot();
  const Json saved = SavedFile();
  struct Case {
    const char* key;
    int64_t want;
    int64_t live;
  };
  for (const auto& c : std::vector<Case>{
           {"api_port", defaults.api_port, live.api_port},
           {"poll_interval_ms", defaults.poll_interval_ms, live.poll_interval_ms},
           {"full_poll_interval_ms", defaults.full_poll_interval_ms, live.full_poll_interval_ms},
           {"monitor_interval_sec", defaults.monitor_interval_sec, live.monitor_interval_sec},
           {"modbus_timeout_sec", defaults.modbus_timeout_sec, live.modbus_timeout_sec},
           {"broadcast_delay_ms", defaults.broadcast_delay_ms, live.broadcast_delay_ms},
           {"unit_degrade_threshold", defaults.unit_degrade_threshold, live.unit_degrade_threshold},
           {"unit_unreachable_threshold", defaults.unit_unreachable_threshold,
            live.unit_unreachable_threshold},
       }) {
    EXPECT_EQ(saved[c.key], c.want) << c.key;
    EXPECT_EQ(c.live, c.want) << c.key;
  }
  EXPECT_EQ(saved["redis_url"], defaults.redis_url);
  EXPECT_EQ(live.monitor_interval, std::chrono::seconds(defaults.monitor_interval_sec));
  EXPECT_TRUE(live.active_first_polling);
  EXPECT_TRUE(live.telemetry_enabled);

  // The saved file starts the service: it loads, and its Redis URL parses.
  foundation_test::EnvVar env("APP_CONFIG", ConfigPath().c_str());
  auto reloaded = config::Load();
  ASSERT_TRUE(reloaded) << reloaded.error().Message();
  EXPECT_TRUE(platform::redis::ParseURL(reloaded->redis_url));
  EXPECT_EQ(reloaded->unit_degrade_threshold, defaults.unit_degrade_threshold);
}

// The Redis password never leaves in an answer or an export; a document that
// comes back with the mask keeps the password in use, a new password
// replaces it.
TEST_F(Manage, RedisPasswordIsMaskedAndKeptOnImport) {
  Start();
  {
    std::unique_lock lock(svc_->Deps().cfg_mu);
    svc_->Deps().cfg.redis_url = "redis://:s3cret@127.0.0.1:6390/2";
  }
  const std::string masked = "redis://:***@127.0.0.1:6390/2";
  auto got = Call("GET", "/config");
  EXPECT_EQ(got.body["redis_url"], masked);
  EXPECT_EQ(got.text.find("s3cret"), std::string::npos);
  auto put = Call("PUT", "/config", R"({"reconcile_interval_sec":6})");
  EXPECT_EQ(put.body["redis_url"], masked);
  EXPECT_EQ(put.text.find("s3cret"), std::string::npos);

  // The exported document imported again.
  ASSERT_EQ(Call("POST", "/config/import", got.text).status, 200);
  EXPECT_EQ(SavedFile()["redis_url"], "redis://:s3cret@127.0.0.1:6390/2");
  EXPECT_EQ(svc_->Deps().CfgSnapshot().redis_url, "redis://:s3cret@127.0.0.1:6390/2");
  EXPECT_EQ(Call("GET", "/config").body["redis_url"], masked);

  ASSERT_EQ(
      Call("POST", "/config/import", R"({"redis_url":"redis://u:n3w@127.0.0.1:6390"})").status,
      200);
  EXPECT_EQ(SavedFile()["redis_url"], "redis://u:n3w@127.0.0.1:6390");
}

TEST(URLMask, PasswordsAreMaskedAndKept) {
  struct Case {
    std::string url, masked;
  };
  for (const auto& c : std::vector<Case>{
           {"redis://:pw@host", "redis://:***@host"},
           {"redis://user:pw@host:6379/1", "redis://user:***@host:6379/1"},
           {"redis://:p@ss@host/0", "redis://:***@host/0"},
           {"redis://user@host", "redis://user@host"},
           {"redis://127.0.0.1:6379", "redis://127.0.0.1:6379"},
           {"redis://host/a@b", "redis://host/a@b"},
           {"not a url", "not a url"},
           {"", ""},
       }) {
    EXPECT_EQ(foundation::config::MaskURLPassword(c.url), c.masked) << c.url;
  }
  using foundation::config::KeepURLPassword;
  EXPECT_EQ(KeepURLPassword("redis://:***@h2", "redis://:old@h1"), "redis://:old@h2");
  EXPECT_EQ(KeepURLPassword("redis://:new@h", "redis://:old@h"), "redis://:new@h");
  EXPECT_EQ(KeepURLPassword("redis://:***@h", "redis://h"), "redis://:@h");
  EXPECT_EQ(KeepURLPassword("redis://h", "redis://:old@h"), "redis://h");
}

TEST_F(Manage, FailedSavesAreReported) {
  Start({testkit::Controller(kIP, sim_->ModbusPort(), 1, 3)});
  const std::string path = ConfigPath();
  auto setPath = [&](const std::string& p) {
    std::unique_lock lock(svc_->Deps().cfg_mu);
    svc_->Deps().cfg.config_path = p;
  };
  // The configuration file's directory is a file: every save fails.
  testsupport::WriteFile(dir_.File("blocked"), "");
  setPath(dir_.File("blocked/config.json"));
  auto put = Call("PUT", "/config", R"({"reconcile_interval_sec":9})");
  EXPECT_EQ(put.status, 500);
  EXPECT_EQ(put.body["detail"], "saved to memory but disk write failed");
  EXPECT_EQ(svc_->Deps().CfgSnapshot().reconcile_interval_sec, 9);
  auto imp = Call("POST", "/config/import", R"({"reconcile_interval_sec":3})");
  EXPECT_EQ(imp.status, 500);
  EXPECT_EQ(imp.body["detail"], "disk write failed");
  EXPECT_EQ(svc_->Deps().CfgSnapshot().reconcile_interval_sec, 9);

  // A controller change the file could not take is refused and leaves the
  // live controllers as the file has them.
  const Json listed = Call("GET", "/controllers").body;
  ASSERT_EQ(listed.size(), 1u);
  struct Change {
    std::string method, path, body;
  };
  for (const auto& c : std::vector<Change>{
           {"POST", "/controllers", R"({"ip":"127.0.0.3","end_id":2})"},
           {"PUT", "/controllers/127.0.0.1", R"({"end_id":2})"},
           {"DELETE", "/controllers/127.0.0.1", ""},
       }) {
    auto a = Call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, 500) << c.method << " " << c.path << ": " << a.text;
    EXPECT_EQ(a.body["detail"], "disk write failed") << c.method << " " << c.path;
    EXPECT_EQ(Call("GET", "/controllers").body, listed) << c.method << " " << c.path;
  }
  EXPECT_FALSE(svc_->Deps().schedulers.Get("127.0.0.3"));
  EXPECT_TRUE(svc_->Deps().schedulers.Get(kIP));
  auto on = Call("POST", "/turn_on",
                 R"({"controller_ip":"127.0.0.1","commands":[{"unit":3,"number":7}]})");
  EXPECT_EQ(on.status, 200) << on.text;
  EXPECT_EQ(SimUnit(3)["registers"][4], 7);

  // Once the file can be written again, the same change is made and saved.
  setPath(path);
  ASSERT_EQ(Call("POST", "/controllers", R"({"ip":"127.0.0.3","end_id":2})").status, 201);
  EXPECT_EQ(SavedFile()["controllers"].size(), 2u);
  EXPECT_TRUE(svc_->Deps().schedulers.Get("127.0.0.3"));
}

TEST_F(Manage, Version) {
  Start();
  EXPECT_EQ(Call("GET", "/version").body, Json::parse(R"({"product":"slotd","version":"3.0"})"));
}

}  // namespace
}  // namespace slotd
