// paneld across its life: start-up cleaning after a restart, the stop while
// work runs, displays removed while their write is in flight and
// configuration changes racing through the routes.

#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <set>
#include <thread>

#include "paneld/tests/service.hpp"
#include "platform/redis.hpp"
#include "tests/support/full_backlog.hpp"

namespace paneld::testing {
namespace {

using testsupport::RedisTest;

class LifecycleTest : public RedisTest {};

std::string redis(const std::string& cmd) { return testsupport::SharedRedis().Command(cmd); }

// get reads one string key ("" when missing) through a client of its own.
std::string get(const std::string& key) {
  auto opts = platform::redis::ParseURL(testsupport::SharedRedis().URL());
  if (!opts) return "";
  platform::redis::Client c(*opts);
  auto v = c.Get(platform::Context::Background(), key);
  return v ? *v : "";
}

std::string stateBody(const std::string& top) {
  return R"({"on":true,"text_top":")" + top + R"(","color":"green","brightness":7})";
}

// stop ends the service with SIGTERM and expects a clean, prompt exit.
void stop(Service& svc) {
  svc.Proc().Signal(SIGTERM);
  EXPECT_EQ(svc.Proc().Wait(std::chrono::seconds(30)), 0) << svc.Proc().Output();
  EXPECT_NE(svc.Proc().Output().find("shutdown complete"), std::string::npos);
}

// A display lit before a restart is blanked, and its stored states dropped,
// only when the service starts with cleaning on.
TEST_F(LifecycleTest, StartupCleaningBlanksDisplaysOnlyWhenAskedTo) {
  for (const bool clean : {true, false}) {
    SCOPED_TRACE(clean ? "cleaning on" : "cleaning off");
    testsupport::SharedRedis().FlushAll();
    Sim sim;
    const Settings s{.displays = {{"127.0.0.1", sim.ModbusPort()}}, .clean_on_startup = clean};
    {
      Service first(URL(), {.displays = s.displays});
      auto r = first.Do("PUT", "/displays/127.0.0.1/state", stateBody("LIT"));
      ASSERT_EQ(r.status, 200) << r.body;
      stop(first);
    }
    ASSERT_EQ(sim.GetJson("/api/state")["display"]["text_top"], "LIT");
    const size_t writes_before = sim.GetJson("/api/log").size();

    Service second(URL(), s);
    if (clean) {
      // The API listens only after the cleaning: the display is already dark.
      Json d = sim.GetJson("/api/state")["display"];
      EXPECT_EQ(d["text_top"], "");
      EXPECT_EQ(redis("EXISTS display:127.0.0.1:desired display:127.0.0.1:applied "
                      "display:127.0.0.1:gen"),
                ":0");
      EXPECT_TRUE(second.GetJson("/displays")[0]["desired"].is_null());
    } else {
      EXPECT_EQ(redis("EXISTS display:127.0.0.1:desired display:127.0.0.1:applied "
                      "display:127.0.0.1:gen"),
                ":3");
      Json view = second.GetJson("/displays")[0];
      EXPECT_EQ(view["desired"]["text_top"], "LIT");
      // The monitor has probed the display since the start: anything the
      // start-up would have written came before that probe.
      ASSERT_TRUE(WaitFor([&] { return second.GetJson("/displays")[0]["online"] == true; }));
      EXPECT_EQ(sim.GetJson("/api/state")["display"]["text_top"], "LIT");
      EXPECT_EQ(sim.GetJson("/api/log").size(), writes_before) << "the display was written to";
    }
    stop(second);
  }
}

// A stop while a demo runs: prompt, clean, and the run ends with every
// display switched off, stored as the desired state and shown by the display.
TEST_F(LifecycleTest, StopDuringADemoEndsTheRunWithDisplaysOff) {
  Sim sim;
  Service svc(URL(), {.displays = {{"127.0.0.1", sim.ModbusPort()}}});
  auto run = svc.Do("POST", "/demo/run", R"({"program":"countdown"})");
  ASSERT_EQ(run.status, 201) << run.body;
  // The demo is at work once the display shows one of its numbers.
  ASSERT_TRUE(WaitFor([&] { return sim.GetJson("/api/state")["display"]["text_middle"] != ""; }));
  stop(svc);
  EXPECT_NE(svc.Proc().Output().find("demo stopped"), std::string::npos);
  const std::string desired = get("display:127.0.0.1:desired");
  EXPECT_EQ(platform::json::Parse(desired).value_or(Json())["on"], false) << desired;
  Json d = sim.GetJson("/api/state")["display"];
  for (const char* line : {"text_top", "text_middle", "text_bottom"})
    EXPECT_EQ(d[line], "") << line << " " << d;
}

// A stop while a network scan waits on hosts that never answer: prompt and
// clean, and the displays keep what they show.
TEST_F(LifecycleTest, StopDuringANetworkScanIsPromptAndLeavesDisplaysAlone) {
  Sim sim;
  Service svc(URL(), {.displays = {{"127.0.0.1", sim.ModbusPort()}}});
  ASSERT_EQ(svc.Do("PUT", "/displays/127.0.0.1/state", stateBody("KEEP")).status, 200);

  // Hosts 127.0.0.2-6 all leave the scan's connection attempts hanging.
  std::vector<std::unique_ptr<testsupport::FullBacklog>> dead;
  dead.push_back(std::make_unique<testsupport::FullBacklog>("127.0.0.2"));
  const int port = dead.front()->Port();
  for (int i = 3; i <= 6; ++i)
    dead.push_back(
        std::make_unique<testsupport::FullBacklog>("127.0.0." + std::to_string(i), port));
  auto scan =
      svc.Do("POST", "/scan", R"({"cidr":"127.0.0.0/29","port":)" + std::to_string(port) + "}");
  ASSERT_EQ(scan.status, 202) << scan.body;
  const std::string id = scan.Parsed()["job_id"];
  ASSERT_EQ(svc.GetJson("/scan/" + id)["status"], "running");

  stop(svc);
  Json d = sim.GetJson("/api/state")["display"];
  EXPECT_EQ(d["text_top"], "KEEP");
  EXPECT_EQ(d["brightness"], 7);
}

// Removing a display while its write is in flight: the removal and the
// waiting request answer, the service stays healthy, and nothing of the
// removed display is left in Redis but its generation counter (kept so that
// a re-added display never takes an old write for a new one).
TEST_F(LifecycleTest, RemovingADisplayWithAWriteInFlightLeavesNoKeys) {
  struct Case {
    const char* name;
    bool dead;
  };
  for (const Case c : {Case{"slow", false}, Case{"dead", true}}) {
    SCOPED_TRACE(c.name);
    testsupport::SharedRedis().FlushAll();
    Sim healthy;
    std::optional<Sim> slow;
    std::optional<testsupport::FullBacklog> dead;
    int port = 0;
    if (c.dead) {
      dead.emplace("127.0.0.3");
      port = dead->Port();
    } else {
      slow.emplace(std::vector<std::string>{"-delay", "150"}, "127.0.0.3");
      port = slow->ModbusPort();
    }
    Service svc(URL(), {.displays = {{"127.0.0.1", healthy.ModbusPort()}, {"127.0.0.3", port}},
                        .apply_timeout = 8});
    const std::string ip = "127.0.0.3";
    // The monitor records a status for the display: every kind of key it
    // may have exists before the removal.
    ASSERT_TRUE(WaitFor([&] { return redis("EXISTS display:" + ip + ":status") == ":1"; }));

    std::optional<HttpAnswer> put;
    std::jthread writer(
        [&] { put = svc.Do("PUT", "/displays/" + ip + "/state", stateBody("GO")); });
    // In flight: the desired state is stored and the write has begun (the
    // slow display has taken its first register).
    ASSERT_TRUE(WaitFor([&] { return redis("EXISTS display:" + ip + ":desired") == ":1"; }));
    ASSERT_TRUE(WaitFor([&] { return LogHas(svc.Proc().Output(), "reconciling display", ip); }));
    if (slow) {
      ASSERT_TRUE(WaitFor([&] { return !slow->GetJson("/api/log").empty(); }));
    }

    auto removed = svc.Do("DELETE", "/displays/" + ip);
    ASSERT_EQ(removed.status, 200) << removed.body;
    writer.join();
    ASSERT_TRUE(put);
    EXPECT_NE(put->status, 0);
    EXPECT_NE(put->status, 500) << put->body;

    // The in-flight job ends: the slow display takes no more writes (its
    // register log stands still well past its answer delay), the dead one
    // runs into the write's deadline, which the answered request outlasted.
    if (slow) {
      size_t last = 0;
      auto still_since = std::chrono::steady_clock::now();
      ASSERT_TRUE(WaitFor([&] {
        const size_t n = slow->GetJson("/api/log").size();
        if (n != last) {
          last = n;
          still_since = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - still_since > std::chrono::seconds(3);
      }));
    }
    // The service is healthy and still serves the other display.
    EXPECT_EQ(svc.Do("GET", "/health").status, 200);
    auto other = svc.Do("PUT", "/displays/127.0.0.1/state", stateBody("OTHER"));
    EXPECT_EQ(other.status, 200) << other.body;
    // Another monitor pass has run since (it would record a removed
    // display's status, were that possible).
    const std::string before = get("display:127.0.0.1:status");
    ASSERT_TRUE(WaitFor([&] { return get("display:127.0.0.1:status") != before; }));

    EXPECT_EQ(redis("EXISTS display:" + ip + ":desired display:" + ip + ":applied display:" + ip +
                    ":status display:" + ip + ":history"),
              ":0");
    EXPECT_EQ(redis("EVAL \"return #redis.call('KEYS', ARGV[1])\" 0 *" + ip + "*"), ":1");
    EXPECT_EQ(redis("EXISTS display:" + ip + ":gen"), ":1");
    EXPECT_EQ(svc.GetJson("/displays").size(), 1u);
    const std::string metrics = svc.Do("GET", "/metrics").body;
    for (const std::string gauge : {"display_online", "display_ping_ms"})
      EXPECT_EQ(metrics.find(gauge + "{ip=\"" + ip + "\"}"), std::string::npos) << gauge;
  }
}

// Configuration changes racing through the routes: afterwards the saved
// file holds exactly what the service answers.
TEST_F(LifecycleTest, ParallelConfigurationChangesLeaveTheFileEqualToMemory) {
  Service svc(URL(), {.displays = {{"127.0.0.200", 1502}}});
  constexpr int kWriters = 12;
  {
    std::vector<std::jthread> ts;
    for (int i = 0; i < kWriters; ++i)
      ts.emplace_back([&, i] {
        const std::string ip = "127.0.1." + std::to_string(i + 1);
        EXPECT_EQ(svc.Do("POST", "/displays",
                         R"({"ip":")" + ip + R"(","port":)" + std::to_string(1000 + i) + "}")
                      .status,
                  201);
        if (i % 3 == 0) {
          EXPECT_EQ(svc.Do("DELETE", "/displays/" + ip).status, 200);
        }
        EXPECT_EQ(
            svc.Do("PUT", "/telemetry", i % 2 ? R"({"enabled":true})" : R"({"enabled":false})")
                .status,
            200);
      });
    ts.emplace_back([&] { EXPECT_EQ(svc.Do("DELETE", "/displays/127.0.0.200").status, 200); });
  }
  const std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"d.csv\"\r\n\r\n"
      "ip,port\n127.0.2.1,1502\n127.0.2.2,1503\n\r\n--B--\r\n";
  {
    std::vector<std::jthread> ts;
    ts.emplace_back([&] {
      EXPECT_EQ(svc.Do("POST", "/displays/import", body, "multipart/form-data; boundary=B").status,
                200);
    });
    ts.emplace_back([&] { EXPECT_EQ(svc.Do("DELETE", "/displays/127.0.1.2").status, 200); });
    ts.emplace_back(
        [&] { EXPECT_EQ(svc.Do("PUT", "/telemetry", R"({"enabled":true})").status, 200); });
  }

  std::set<std::pair<std::string, int64_t>> shown, saved;
  for (const auto& d : svc.GetJson("/displays")) shown.emplace(d["ip"], d["port"]);
  Json file = platform::json::Parse(testsupport::ReadFile(svc.ConfigPath())).value_or(Json());
  ASSERT_TRUE(file.is_object());
  for (const auto& d : file["displays"]) saved.emplace(d["display_ip"], d["display_port"]);
  EXPECT_EQ(saved, shown);
  EXPECT_EQ(shown.size(), size_t(kWriters - kWriters / 3 - 1 + 2));
  EXPECT_EQ(file["telemetry_enabled"], svc.GetJson("/telemetry")["enabled"]);
  EXPECT_EQ(file["telemetry_enabled"], true);
}

}  // namespace
}  // namespace paneld::testing
