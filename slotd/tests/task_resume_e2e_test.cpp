// Picking tasks outliving their process: slotd runs as a real process on
// the test Redis beside slotsim, is stopped (POST /_restart, SIGTERM or
// SIGKILL) with a task half done, and a new process on the same Redis takes
// the task up. slotsim is switched off and on while slotd is down, so that
// only the new process can have lit what is lit afterwards.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/redis.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/slotsim_process.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::json::Json;
using testsupport::Process;
using testsupport::WaitUntil;

constexpr const char* kIP = "127.0.0.1";
// A second controller that nothing answers for.
constexpr const char* kDeadIP = "127.0.0.3";

// How the first process goes away.
enum class Stop { kRestartRoute, kTerm, kKill };

class TaskResume : public testsupport::RedisTest {
 protected:
  void SetUp() override {
    RedisTest::SetUp();
    auto opts = platform::redis::ParseURL(URL());
    ASSERT_TRUE(opts);
    rdb_ = std::make_unique<platform::redis::Client>(*opts);
    sim_ = std::make_unique<testsupport::SlotsimProcess>();
    dead_port_ = testsupport::FreePort();
  }

  // Config: slotsim's controller, and the dead one when asked.
  void WriteConfig(bool with_dead) {
    Json controllers = Json::array();
    controllers.push_back(
        {{"ip", kIP}, {"port", sim_->ModbusPort()}, {"start_id", 1}, {"end_id", 10}});
    if (with_dead)
      controllers.push_back(
          {{"ip", kDeadIP}, {"port", dead_port_}, {"start_id", 1}, {"end_id", 10}});
    Json cfg = {{"controllers", controllers},   {"poll_interval_ms", 20},
                {"full_poll_interval_ms", 100}, {"modbus_timeout_sec", 1},
                {"monitor_interval_sec", 1},    {"broadcast_delay_ms", 20},
                {"telemetry_enabled", false}};
    testsupport::WriteFile(dir_.File("config.json"), cfg.dump());
  }

  // StartSlotd runs a new slotd process and waits until it listens and its
  // engine takes presses.
  void StartSlotd() {
    port_ = testsupport::FreePort();
    slotd_ = std::make_unique<Process>(
        testsupport::BinaryPath("slotd"),
        std::vector<std::string>{"-host", "127.0.0.1", "-port", std::to_string(port_)},
        std::map<std::string, std::string>{{"APP_CONFIG", dir_.File("config.json")},
                                           {"REDIS_URL", URL()},
                                           {"TELEMETRY_STATE_FILE", dir_.File("telemetry.json")}});
    ASSERT_TRUE(testsupport::WaitForPort(port_, 60s)) << slotd_->Output();
    ASSERT_TRUE(WaitUntil(
        [&] {
          auto r = rdb_->Do(Context::Background(), {"PUBSUB", "NUMSUB", "ptl:button_events"});
          return r && r->elements.size() == 2 && r->elements[1].integer >= 2;
        },
        30s));
  }

  void StopSlotd(Stop how) {
    switch (how) {
      case Stop::kRestartRoute:
        ASSERT_EQ(Http("POST", "/_restart").status, 200);
        ASSERT_EQ(slotd_->Wait(60s), 0) << slotd_->Output();
        break;
      case Stop::kTerm:
        slotd_->Signal(SIGTERM);
        ASSERT_EQ(slotd_->Wait(60s), 0) << slotd_->Output();
        break;
      case Stop::kKill:
        slotd_->Signal(SIGKILL);
        ASSERT_EQ(slotd_->Wait(60s), 128 + SIGKILL);
        break;
    }
  }

  // PowerCycle switches slotsim off and on: every unit dark, no writes.
  void PowerCycle() {
    sim_->Stop();
    sim_->Start();
    ASSERT_EQ(LitUnits(), 0);
  }

  struct Answer {
    int status = 0;
    Json body;
  };
  Answer Http(const std::string& method, const std::string& path, const std::string& body = "") {
    platform::http::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    req.body = body;
    req.headers.Set("Content-Type", "application/json");
    auto res = platform::http::Do(Context::Background(), req);
    if (!res) return {};
    auto j = platform::json::Parse(res->body);
    return {res->status, j ? *j : Json()};
  }
  Json Task(const std::string& id) { return Http("GET", "/scenarios/tasks/" + id).body; }
  std::string State(const std::string& id) { return Task(id).value("state", ""); }
  int64_t Confirmed(const std::string& id) { return Task(id).value("confirmed", int64_t(-1)); }
  std::string PostTask(const Json& body) {
    auto a = Http("POST", "/scenarios/tasks", body.dump());
    EXPECT_EQ(a.status, 201) << a.body.dump();
    return a.body.value("id", "");
  }

  Json Unit(int unit) {
    return platform::json::Parse(sim_->Get("/api/units/" + std::to_string(unit)))
        .value_or(Json::object());
  }
  bool Lit(int unit, const std::string& color = "") {
    auto u = Unit(unit);
    return u["state"] == "Activated" && (color.empty() || u["color"] == color);
  }
  bool Dark(int unit) { return Unit(unit)["state"] == "Deactivated"; }
  int LitUnits() {
    int n = 0;
    const Json units = platform::json::Parse(sim_->Get("/api/units")).value_or(Json::array());
    for (const auto& u : units)
      if (u["state"] == "Activated") ++n;
    return n;
  }
  int64_t Writes() {
    return (*platform::json::Parse(sim_->Get("/api/state")))["counters"]["writes"].get<int64_t>();
  }
  // Press clicks a unit's button on slotsim and waits until slotd found it.
  void Press(int unit) {
    auto presses = [&] {
      auto n = rdb_->Do(Context::Background(), {"XLEN", "ptl:events"});
      return n ? n->integer : -1;
    };
    const int64_t before = presses();
    sim_->Post("/api/units/" + std::to_string(unit) + "/click", R"({"button":"led"})");
    ASSERT_TRUE(WaitUntil([&] { return presses() > before; }, 30s)) << "unit " << unit;
  }

  static Json Cmd(const std::string& ip, int unit, const std::string& color, int priority = 0) {
    Json c = {{"controller_ip", ip}, {"unit", unit},        {"number", unit * 10}, {"sub", 1},
              {"color", color},      {"priority", priority}};
    return c;
  }
  static std::vector<int64_t> ConfirmedUnits(const Json& task) {
    std::vector<int64_t> out;
    for (const auto& c : task.value("confirmations", Json::array()))
      out.push_back(c["unit"].get<int64_t>());
    return out;
  }

  void TearDown() override {
    if (slotd_ && slotd_->Running()) {
      slotd_->Signal(SIGTERM);
      slotd_->Wait(60s);
    }
  }

  testsupport::TempDir dir_;
  std::unique_ptr<platform::redis::Client> rdb_;
  std::unique_ptr<testsupport::SlotsimProcess> sim_;
  std::unique_ptr<Process> slotd_;
  int port_ = 0;
  int dead_port_ = 0;
};

// A task half done when slotd goes away goes on in the next process: the
// units still awaited are lit again (a guide task's highlight where it
// was), the confirmations made count on, and pressing the rest completes
// it with every confirmation in its record.
struct HalfDoneCase {
  std::string name;
  Stop stop;
  std::string mode;
};

void PrintTo(const HalfDoneCase& c, std::ostream* os) { *os << c.name; }

class HalfDoneTask : public TaskResume, public ::testing::WithParamInterface<HalfDoneCase> {};

INSTANTIATE_TEST_SUITE_P(Stops, HalfDoneTask,
                         ::testing::Values(HalfDoneCase{"confirm_restart_route",
                                                        Stop::kRestartRoute, "confirm"},
                                           HalfDoneCase{"confirm_killed", Stop::kKill, "confirm"},
                                           HalfDoneCase{"guide_killed", Stop::kKill, "guide"}),
                         [](const auto& info) { return info.param.name; });

TEST_P(HalfDoneTask, GoesOnAfterARestart) {
  const HalfDoneCase& c = GetParam();
  WriteConfig(false);
  StartSlotd();
  Json body = {{"id", c.name}, {"mode", c.mode}, {"commands", Json::array()}};
  if (c.mode == "confirm") {
    for (int unit = 1; unit <= 4; ++unit) body["commands"].push_back(Cmd(kIP, unit, "Green"));
  } else {
    // Listed 3, 1, 2, 4; highlighted 1, 2, 3, 4 (by priority).
    body["base_color"] = "Blue";
    body["highlight_color"] = "Yellow";
    for (int unit : {3, 1, 2, 4}) body["commands"].push_back(Cmd(kIP, unit, "Green", unit));
  }
  ASSERT_EQ(PostTask(body), c.name);
  ASSERT_TRUE(WaitUntil([&] { return LitUnits() == 4; }, 30s));
  Press(1);
  ASSERT_TRUE(WaitUntil([&] { return Confirmed(c.name) == 1; }, 30s));
  ASSERT_TRUE(WaitUntil([&] { return Dark(1) && (c.mode == "confirm" || Lit(2, "Yellow")); }));
  Press(2);
  ASSERT_TRUE(WaitUntil([&] { return Confirmed(c.name) == 2; }, 30s));
  ASSERT_TRUE(WaitUntil([&] { return Dark(2) && (c.mode == "confirm" || Lit(3, "Yellow")); }));

  StopSlotd(c.stop);
  PowerCycle();
  StartSlotd();
  // Lit again by the new process, as the task stands.
  if (c.mode == "confirm") {
    ASSERT_TRUE(WaitUntil([&] { return Lit(3, "Green") && Lit(4, "Green"); }, 30s))
        << Task(c.name).dump() << slotd_->Output();
  } else {
    ASSERT_TRUE(WaitUntil([&] { return Lit(3, "Yellow") && Lit(4, "Blue"); }, 30s))
        << Task(c.name).dump() << slotd_->Output();
    ASSERT_TRUE(WaitUntil([&] { return Task(c.name)["current"]["unit"] == 3; }));
  }
  EXPECT_TRUE(Dark(1) && Dark(2));
  Json running = Task(c.name);
  EXPECT_EQ(running["state"], "running");
  EXPECT_EQ(running["confirmed"], 2);
  EXPECT_EQ(running["total"], 4);

  Press(3);
  ASSERT_TRUE(WaitUntil([&] { return Confirmed(c.name) == 3; }, 30s));
  if (c.mode == "guide") {
    ASSERT_TRUE(WaitUntil([&] { return Lit(4, "Yellow"); }));
  }
  Press(4);
  ASSERT_TRUE(WaitUntil([&] { return State(c.name) == "completed"; }, 30s)) << slotd_->Output();
  Json done = Task(c.name);
  EXPECT_EQ(done["confirmed"], 4);
  EXPECT_EQ(ConfirmedUnits(done), (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(done["started_at"], running["started_at"]);
  EXPECT_EQ(LitUnits(), 0);
  StopSlotd(Stop::kTerm);
  // One finished record, none left running.
  EXPECT_EQ(rdb_->XLen(Context::Background(), "ptl:scenarios:history").value_or(-1), 1);
  EXPECT_EQ(rdb_->SMembers(Context::Background(), "ptl:scenarios:running")->size(), 0u);
}

// The time-out counts from the task's first start: a task whose deadline
// passed while slotd was down ends as timed out at once, without lighting
// anything again, its confirmation kept.
TEST_F(TaskResume, DeadlinePassedWhileDownEndsTheTaskAtOnce) {
  WriteConfig(false);
  StartSlotd();
  const int timeout_sec = 3;
  Json body = {{"id", "late"},
               {"mode", "confirm"},
               {"timeout_sec", timeout_sec},
               {"commands", {Cmd(kIP, 5, "Cyan"), Cmd(kIP, 6, "Cyan")}}};
  ASSERT_EQ(PostTask(body), "late");
  ASSERT_TRUE(WaitUntil([&] { return Lit(5) && Lit(6); }, 30s));
  // The time-out runs from the end of the lighting, which was before now.
  const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(timeout_sec);
  Press(5);
  ASSERT_TRUE(WaitUntil([&] { return Confirmed("late") == 1; }, 30s));
  StopSlotd(Stop::kKill);
  PowerCycle();
  ASSERT_TRUE(WaitUntil([&] { return std::chrono::system_clock::now() > deadline + 500ms; }, 30s));

  StartSlotd();
  ASSERT_TRUE(WaitUntil([&] { return State("late") == "timeout"; }, 30s))
      << Task("late").dump() << slotd_->Output();
  Json done = Task("late");
  EXPECT_EQ(ConfirmedUnits(done), (std::vector<int64_t>{5}));
  EXPECT_GE(done["elapsed_ms"].get<int64_t>(), timeout_sec * 1000);
  // Nothing was lit again for a task that was already over.
  EXPECT_EQ(Writes(), 0);
  EXPECT_TRUE(Dark(6));
}

// A task whose controller left the configuration while slotd was down ends
// as cancelled, with the reason in its record; the task on the remaining
// controller goes on.
TEST_F(TaskResume, TaskOnARemovedControllerEndsCancelled) {
  WriteConfig(true);
  StartSlotd();
  ASSERT_EQ(PostTask({{"id", "gone"},
                      {"mode", "confirm"},
                      {"commands", {Cmd(kIP, 7, "Pink"), Cmd(kDeadIP, 1, "Pink")}}}),
            "gone");
  ASSERT_EQ(PostTask({{"id", "stays"}, {"mode", "confirm"}, {"commands", {Cmd(kIP, 8, "White")}}}),
            "stays");
  ASSERT_TRUE(WaitUntil([&] { return Lit(7) && Lit(8); }, 30s));
  StopSlotd(Stop::kTerm);
  WriteConfig(false);

  StartSlotd();
  ASSERT_TRUE(WaitUntil([&] { return State("gone") == "cancelled"; }, 30s))
      << Task("gone").dump() << slotd_->Output();
  EXPECT_EQ(Task("gone")["reason"], "controller 127.0.0.3 is no longer configured");
  EXPECT_EQ(State("stays"), "running");
  Press(8);
  ASSERT_TRUE(WaitUntil([&] { return State("stays") == "completed"; }, 30s));
}

}  // namespace
