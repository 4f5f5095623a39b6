// The built slotd driving a running slotsim over real HTTP, Modbus and Redis.

#include <gtest/gtest.h>

#include <poll.h>

#include <csignal>
#include <thread>

#include <fmt/format.h>

#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "slotd/tests/bus_testing.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/slotsim_process.hpp"
#include "tests/support/support.hpp"

namespace {

using slotd::testkit::WaitUntil;

using platform::json::Json;
using testsupport::SlotsimProcess;

// Runs the slotd binary as a child process against one Redis and one slotsim, set up through a
// JSON file in its own temporary directory. The constructor returns once the port accepts
// connections, so a test can call it at once. Tests drive it with Call and end it with Stop, whose
// result is the exit status.
class Slotd {
 public:
  // end_id has to cover the units the simulator was started with: the default 8 fits "1-8", and
  // the slow-bus test passes 20 for "1-20".
  Slotd(const testsupport::RedisServer& redis, const SlotsimProcess& sim, bool demo = false,
        bool clean = false, int end_id = 8)
      : port_(testsupport::FreePort()) {
    // Doubled braces are fmt's escape for literal ones, and a bool is printed as true or false,
    // which is valid JSON. The Modbus limit of 1 s matters to the tests that slow the simulator to
    // 700 ms: a write stays just inside it.
    testsupport::WriteFile(
        dir_.File("slotd.json"),
        fmt::format(
            R"({{"redis_url":"{}","api_host":"127.0.0.1","api_port":{},"demo":{},)"
            R"("clean_ptl_on_startup":{},"telemetry_enabled":false,"broadcast_delay_ms":50,)"
            R"("modbus_timeout_sec":1,"controllers":[{{"ip":"127.0.0.1","port":{},)"
            R"("start_id":1,"end_id":{}}}]}})",
            redis.URL(), port_, demo, clean, sim.ModbusPort(), end_id));
    // Both files lie in this object's own directory, so two instances in one test share only Redis
    // and the simulator.
    proc_ = std::make_unique<testsupport::Process>(
        testsupport::BinaryPath("slotd"), std::vector<std::string>{},
        std::map<std::string, std::string>{{"APP_CONFIG", dir_.File("slotd.json")},
                                           {"TELEMETRY_STATE_FILE", dir_.File("t.json")}});
    // A constructor cannot use the fatal ASSERT macros, so a failed start is recorded here with
    // the process output and the test body still runs.
    if (!testsupport::WaitForPort(port_)) ADD_FAILURE() << proc_->Output();
  }

  // Sends one blocking request. A transport failure gives status -1 with the error text as the
  // body, so it can never pass for an HTTP status.
  std::pair<int, std::string> Call(const std::string& method, const std::string& path,
                                   const std::string& body = "") {
    platform::http::ClientRequest req;
    req.method = method;
    req.url = fmt::format("http://127.0.0.1:{}{}", port_, path);
    req.body = body;
    // Generous, because a request may have to wait for the bus to give up on a controller that is
    // gone, as in the restart test.
    req.timeout = std::chrono::seconds(40);
    auto res = platform::http::Do(platform::Context::Background(), req);
    if (!res) return {-1, res.error().Message()};
    return {res->status, res->body};
  }

  // The limit is part of what is tested: the promptness tests pass 6 s, and the status they
  // compare with 0 has to be there by then.
  int Stop(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    proc_->Signal(SIGTERM);
    return proc_->Wait(limit);
  }
  std::string Output() const { return proc_->Output(); }
  int Port() const { return port_; }

 private:
  // Members are destroyed in reverse order, so the process handle goes before the directory that
  // holds its configuration and state file.
  testsupport::TempDir dir_;
  int port_;
  std::unique_ptr<testsupport::Process> proc_;
};

// Reads a unit's registers from the simulator's own HTTP API and not through slotd, so the tests
// see what really reached the device.
std::vector<uint16_t> Regs(const SlotsimProcess& sim, int unit) {
  auto all = (*platform::json::Parse(sim.Get("/api/units/" + std::to_string(unit))))["registers"]
                 .get<std::vector<uint16_t>>();
  // Exactly seven values, cut or padded with zeros, so that a whole unit can be compared with a
  // literal vector.
  all.resize(7);
  return all;
}

TEST(SlotdDevice, LightsSwitchesOffAndClearsThroughTheService) {
  testsupport::RedisServer redis;
  SlotsimProcess sim({.units = "1-8"});
  Slotd slotd(redis, sim);
  auto [st, body] = slotd.Call(
      "POST", "/turn_on",
      R"({"controller_ip":"127.0.0.1","commands":[{"unit":4,"number":321,"sub":2,"color":"Yellow"}]})");
  EXPECT_EQ(st, 200);
  EXPECT_EQ(body, "{}\n");
  // The number 321 lands at index 4 and the sub value 2 at index 5; index 0 is 1 while the unit is
  // lit. Other tests look at index 4 alone to see which number was written.
  EXPECT_EQ(Regs(sim, 4), (std::vector<uint16_t>{1, 0, 128, 0, 321, 2, 0}));

  std::tie(st, body) = slotd.Call(
      "POST", "/apply",
      R"({"controllers":[{"controller_ip":"127.0.0.1","sequence":10,"units":[{"unit":5,"active":true,"number":9}]}]})");
  EXPECT_EQ(st, 200);
  EXPECT_EQ(Regs(sim, 5)[4], 9);

  // Turning off has to zero all seven registers, not just the one at index 0.
  std::tie(st, body) =
      slotd.Call("POST", "/turn_off", R"({"controller_ip":"127.0.0.1","commands":[{"unit":4}]})");
  EXPECT_EQ(Regs(sim, 4), std::vector<uint16_t>(7, 0));
  // Unit 5 is still lit from the /apply call above, so the zeros read below can only come from
  // this clear.
  std::tie(st, body) = slotd.Call("GET", "/clear?ip=127.0.0.1");
  EXPECT_EQ(st, 200);
  EXPECT_EQ(Regs(sim, 5), std::vector<uint16_t>(7, 0));

  // Malformed and oversized bodies are refused and write nothing.
  const auto writes_before =
      (*platform::json::Parse(sim.Get("/api/state")))["counters"]["writes"].get<int>();
  std::tie(st, body) = slotd.Call("POST", "/turn_on", R"({"controller_ip":)");
  EXPECT_EQ(st, 400);
  EXPECT_EQ(body, "{\"detail\":\"invalid json\"}\n");
  {
    // The answer comes as soon as the announced length is over the limit; a
    // client still writing the rest may see its connection closed, so the
    // body is not sent in full here.
    testsupport::RawConn conn;
    ASSERT_TRUE(conn.Connect(slotd.Port()));
    // The announced length is 9 * 1024 * 1024 = 9437184 bytes, but only the start of the body
    // follows. A 413 therefore shows that the header alone decided it.
    ASSERT_TRUE(conn.Send(
        "POST /turn_on HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: 9437184\r\n\r\n"
        R"({"controller_ip":"127.0.0.1","commands":[{"unit":1,"number":1,"color":"Red"},)"));
    auto answer = conn.ReadResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 413) << answer->body;
  }
  // The counter is taken from the simulator, so neither refused request may have reached the bus,
  // not even for the complete first command in the cut-off body.
  EXPECT_EQ((*platform::json::Parse(sim.Get("/api/state")))["counters"]["writes"].get<int>(),
            writes_before);

  EXPECT_EQ(slotd.Stop(), 0) << slotd.Output();
}

TEST(SlotdDevice, ReconnectsAfterSlotsimRestarts) {
  testsupport::RedisServer redis;
  SlotsimProcess sim({.units = "1-8"});
  Slotd slotd(redis, sim);
  // Color and sub are left out, which the route accepts.
  const std::string on = R"({"controller_ip":"127.0.0.1","commands":[{"unit":2,"number":7}]})";
  EXPECT_EQ(slotd.Call("POST", "/turn_on", on).first, 200);
  EXPECT_EQ(Regs(sim, 2)[4], 7);
  sim.Stop();
  // The request still ends, within the bus limits, and the service serves on.
  EXPECT_EQ(slotd.Call("POST", "/turn_on", on).first, 200);
  EXPECT_EQ(slotd.Call("GET", "/_ping").first, 200);
  sim.Start();  // power-on state: unit 2 is dark again
  EXPECT_EQ(Regs(sim, 2)[4], 0);
  // The same slotd process has to reach the simulator again by itself: its configured Modbus port
  // is fixed, so the restarted simulator has to listen where it did before.
  EXPECT_EQ(slotd.Call("POST", "/turn_on", on).first, 200);
  EXPECT_EQ(Regs(sim, 2)[4], 7);
  EXPECT_EQ(slotd.Stop(), 0) << slotd.Output();
}

TEST(SlotdDevice, DemoModeLeavesTheDeviceAlone) {
  testsupport::RedisServer redis;
  SlotsimProcess sim({.units = "1-8"});
  // Startup cleaning is asked for as well, so the zero counters below also cover what slotd does
  // before its first request.
  Slotd slotd(redis, sim, /*demo=*/true, /*clean=*/true);
  EXPECT_EQ(slotd
                .Call("POST", "/turn_on",
                      R"({"controller_ip":"127.0.0.1","commands":[{"unit":3,"number":5}]})")
                .first,
            200);
  EXPECT_EQ(slotd.Call("GET", "/clear").first, 200);
  auto [st, body] = slotd.Call("POST", "/ptls", R"({"ip":"127.0.0.1","ptl_ids":[3]})");
  EXPECT_EQ(st, 200);
  // All three counters must be zero: demo mode may not even read from the device, although each
  // route above answers 200.
  Json counters = (*platform::json::Parse(sim.Get("/api/state")))["counters"];
  EXPECT_EQ(counters["writes"], 0);
  EXPECT_EQ(counters["broadcasts"], 0);
  EXPECT_EQ(counters["reads"], 0);
  EXPECT_EQ(slotd.Stop(), 0) << slotd.Output();
}

// Demo mode is a bus of its own behind the connection pool: switched at run
// time, writes move from the device to it and back, and the device routes
// answer from it as from a unit.
TEST(SlotdDevice, DemoModeSwitchedAtRunTimeMovesTheBus) {
  testsupport::RedisServer redis;
  SlotsimProcess sim({.units = "1-8"});
  Slotd slotd(redis, sim);
  const std::string on = R"({"controller_ip":"127.0.0.1","commands":[{"unit":4,"number":5}]})";
  auto counters = [&] { return (*platform::json::Parse(sim.Get("/api/state")))["counters"]; };

  EXPECT_EQ(slotd.Call("PUT", "/config", R"({"demo":true})").first, 200);
  // Taken after the switch to demo, so that bus traffic from before it does not count.
  const Json before = counters();
  EXPECT_EQ(slotd.Call("POST", "/turn_on", on).first, 200);
  auto [st, body] = slotd.Call("GET", "/devices/127.0.0.1/4/info");
  EXPECT_EQ(st, 200);
  Json info = *platform::json::Parse(body);
  EXPECT_EQ(info["version"], "demo");
  EXPECT_EQ(info["uid"], "DEMO-127.0.0.1-4");
  // Compares the whole counters object, so a single read by the info route would show as well as a
  // write.
  EXPECT_EQ(counters(), before);
  EXPECT_EQ(Regs(sim, 4)[4], 0);

  EXPECT_EQ(slotd.Call("PUT", "/config", R"({"demo":false})").first, 200);
  EXPECT_EQ(slotd.Call("POST", "/turn_on", on).first, 200);
  EXPECT_EQ(Regs(sim, 4)[4], 5);
  info = *platform::json::Parse(slotd.Call("GET", "/devices/127.0.0.1/4/info").second);
  EXPECT_NE(info["version"], "demo");
  EXPECT_EQ(slotd.Stop(), 0) << slotd.Output();
}

TEST(SlotdDevice, StartupCleaningSwitchesEveryUnitOff) {
  testsupport::RedisServer redis;
  SlotsimProcess sim({.units = "1-8"});
  // Light a unit behind slotd's back.
  sim.Post("/api/reset");
  Slotd first(redis, sim);
  first.Call("POST", "/turn_on",
             R"({"controller_ip":"127.0.0.1","commands":[{"unit":6,"number":1}]})");
  EXPECT_EQ(Regs(sim, 6)[0], 1);
  EXPECT_EQ(first.Stop(), 0);
  // The register check follows without any waiting, so the cleaning has to be finished by the time
  // the port accepts connections.
  Slotd second(redis, sim, false, /*clean=*/true);
  EXPECT_EQ(Regs(sim, 6), std::vector<uint16_t>(7, 0));
  // One broadcast in total over both instances: the first ran without cleaning, and the second
  // cleans with a single broadcast for the whole controller.
  EXPECT_EQ((*platform::json::Parse(sim.Get("/api/state")))["counters"]["broadcasts"], 1);
  EXPECT_EQ(second.Stop(), 0) << second.Output();
}

// Number of writes the simulator has counted. Tests poll it to learn that a request sent without
// waiting has reached the bus.
int SimWrites(const SlotsimProcess& sim) {
  return (*platform::json::Parse(sim.Get("/api/state")))["counters"]["writes"].get<int>();
}

// Builds a complete raw HTTP request, for connections that send without waiting for the answer.
// Both ends are included and each unit shows its own number: (1, 2) gives commands for unit 1 with
// number 1 and unit 2 with number 2.
std::string TurnOnRequest(int first, int last) {
  std::string cmds;
  for (int u = first; u <= last; ++u) {
    if (!cmds.empty()) cmds += ',';
    cmds += fmt::format(R"({{"unit":{},"number":{}}})", u, u);
  }
  std::string body = R"({"controller_ip":"127.0.0.1","commands":[)" + cmds + "]}";
  return fmt::format(
      "POST /turn_on HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      body.size(), body);
}

TEST(SlotdDevice, StopsAtOnceWhileUnitsAreWrittenOnASlowBus) {
  testsupport::RedisServer redis;
  SlotsimProcess sim({.units = "1-20"});
  Slotd slotd(redis, sim, false, false, 20);
  // Each write now takes most of the Modbus time limit.
  sim.Post("/api/settings", R"({"delay_ms":700})");
  // A raw connection leaves the request pending, so the test thread is free to stop the service
  // meanwhile.
  testsupport::RawConn conn;
  ASSERT_TRUE(conn.Connect(slotd.Port()));
  ASSERT_TRUE(conn.Send(TurnOnRequest(1, 20)));
  // The request is in flight: its first unit has been written.
  ASSERT_TRUE(WaitUntil([&] { return SimWrites(sim) >= 1; }, std::chrono::seconds(20)));
  // Twenty writes at 700 ms need about 14 s, so ending within 6 s is possible only if the rest of
  // the request is given up.
  const int status = slotd.Stop(std::chrono::seconds(6));
  EXPECT_EQ(status, 0) << slotd.Output();
  EXPECT_NE(slotd.Output().find("msg=\"shutdown complete\""), std::string::npos) << slotd.Output();
  // Confirms that the stop cut the request short and did not come after its last write.
  EXPECT_LT(SimWrites(sim), 20);
}

// SIGTERM while a picking task waits for its press, or while a demo runs:
// the process ends at once and cleanly, and leaves the units as they are
// (a task's unit stays lit).
TEST(SlotdDevice, StopsPromptlyWhileATaskOrADemoRuns) {
  struct Case {
    std::string name, path, body;
  };
  for (const auto& c : std::vector<Case>{
           {"task", "/scenarios/tasks",
            R"({"id":"pick-1","mode":"confirm","commands":[)"
            R"({"controller_ip":"127.0.0.1","unit":3,"number":42,"color":"Green"}]})"},
           {"demo", "/scenarios/demo/run", R"({"program":"rainbow","controller_ip":"127.0.0.1"})"},
       }) {
    // Each case gets a fresh Redis, simulator and slotd, so a stored task cannot reach into the
    // demo case.
    testsupport::RedisServer redis;
    SlotsimProcess sim({.units = "1-8"});
    Slotd slotd(redis, sim);
    auto [st, body] = slotd.Call("POST", c.path, c.body);
    ASSERT_EQ(st, 201) << c.name << ": " << body;
    // Under way: the task's unit is lit, the demo has written.
    ASSERT_TRUE(WaitUntil([&] { return SimWrites(sim) >= 1; }, std::chrono::seconds(20))) << c.name;
    // Only the task has a known end state to wait for; the demo's colours keep changing, so one
    // counted write is enough there.
    if (c.name == "task") {
      ASSERT_TRUE(WaitUntil([&] { return Regs(sim, 3)[4] == 42; }));
    }
    EXPECT_EQ(slotd.Stop(std::chrono::seconds(6)), 0) << c.name << ": " << slotd.Output();
    EXPECT_NE(slotd.Output().find("msg=\"shutdown complete\""), std::string::npos)
        << c.name << ": " << slotd.Output();
    if (c.name == "task") {
      EXPECT_EQ(Regs(sim, 3)[4], 42);  // the task's unit stays lit
    }
  }
}

TEST(SlotdDevice, PingAndMetricsAnswerWhileManyRequestsWaitOnTheBus) {
  testsupport::RedisServer redis;
  SlotsimProcess sim({.units = "1-8"});
  Slotd slotd(redis, sim);
  sim.Post("/api/settings", R"({"delay_ms":700})");
  // At 700 ms per write, 300 requests would keep the bus busy for about 210 s, far longer than
  // this test runs.
  constexpr int kWaiting = 300;
  std::vector<std::unique_ptr<testsupport::RawConn>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    auto c = std::make_unique<testsupport::RawConn>();
    ASSERT_TRUE(c->Connect(slotd.Port()));
    // Spreads the requests over units 1 to 8 in turn: i = 0 gives 1, i = 7 gives 8 and i = 8 gives
    // 1 again.
    const int unit = 1 + i % 8;
    ASSERT_TRUE(c->Send(TurnOnRequest(unit, unit)));
    waiting.push_back(std::move(c));
  }
  ASSERT_TRUE(WaitUntil([&] { return SimWrites(sim) >= 1; }, std::chrono::seconds(20)));
  auto ping = testsupport::Fetch(
      slotd.Port(), "GET /_ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
      std::chrono::seconds(5));
  auto metrics = testsupport::Fetch(
      slotd.Port(), "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
      std::chrono::seconds(5));
  // Still pending: at 700 ms per write the bus has served only a few.
  int answered = 0;
  for (auto& c : waiting) {
    // A zero timeout makes poll only ask whether something can be read now, without waiting or
    // consuming it. A connection the server closed counts as answered too.
    pollfd p{c->Fd(), POLLIN, 0};
    answered += ::poll(&p, 1, 0) > 0;
  }
  ASSERT_TRUE(ping) << "no answer to /_ping";
  EXPECT_EQ(ping->status, 200);
  EXPECT_EQ(ping->body, "pong");
  ASSERT_TRUE(metrics) << "no answer to /metrics";
  EXPECT_EQ(metrics->status, 200);
  EXPECT_NE(metrics->body.find("ptl_bus_queue_length"), std::string::npos);
  // Fewer than 150 answers means the queue was still long when the ping and the metrics came back,
  // which gives those two checks their meaning.
  EXPECT_LT(answered, kWaiting / 2);
  // The stop has to end within 10 s although most of the 300 requests are still waiting.
  EXPECT_EQ(slotd.Stop(std::chrono::seconds(10)), 0) << slotd.Output();
}

}  // namespace
