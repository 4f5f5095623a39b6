// towerd across its life: start-up cleaning after a restart, the stop while
// a demo runs and lighthouses removed while their board's request is in
// flight.

#include <algorithm>
#include <optional>
#include <string_view>
#include <thread>

#include "tests/support/full_backlog.hpp"
#include "tests/support/redis_server.hpp"
#include "towerd/tests/towerd_testing.hpp"

namespace towerd::testing {
namespace {

class LifecycleTest : public testsupport::RedisTest {};

std::string redis(const std::string& cmd) { return testsupport::SharedRedis().Command(cmd); }

// logHas tells whether one line of the service's log holds both texts.
bool logHas(const std::string& log, std::string_view message, std::string_view attribute) {
  std::string_view rest(log);
  while (!rest.empty()) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    if (line.find(message) != line.npos && line.find(attribute) != line.npos) return true;
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return false;
}

// stop ends the service with SIGTERM and expects a clean, prompt exit.
void stop(Towerd& t) {
  t.Proc().Signal(SIGTERM);
  EXPECT_EQ(t.Proc().Wait(std::chrono::seconds(30)), 0) << t.Output();
  EXPECT_NE(t.Output().find("shutdown complete"), std::string::npos);
}

// A lighthouse lit before a restart is dark, and its stored states are gone,
// only when the service starts with cleaning on; its history stays either way.
TEST_F(LifecycleTest, StartupCleaningSwitchesOutputsOffOnlyWhenAskedTo) {
  for (const bool clean : {true, false}) {
    SCOPED_TRACE(clean ? "cleaning on" : "cleaning off");
    testsupport::SharedRedis().FlushAll();
    Board b;
    const Json relays =
        Json::array({Relay(b.Addr(), Json::array({Lighthouse("t1", {{"red", 0}, {"green", 1}}),
                                                  Lighthouse("t2", {{"red", 2}})}))});
    {
      Towerd first(URL(), Config(relays));
      ASSERT_EQ(first.Put("/lighthouses/t1/state", R"({"on":true})").status, 200);
      ASSERT_EQ(first.Put("/lighthouses/t2/state", R"({"on":true})").status, 200);
      stop(first);
    }
    ASSERT_TRUE(b.Output(0) && b.Output(1) && b.Output(2));
    const size_t switches_before = b.Log().size();

    Towerd second(URL(), Config(relays, {{"clean_on_startup", clean}}));
    // The API listens only after the start-up cleaning.
    const std::string state_keys =
        "EXISTS lighthouse:t1:desired lighthouse:t1:applied lighthouse:t1:gen "
        "lighthouse:t2:desired lighthouse:t2:applied lighthouse:t2:gen";
    if (clean) {
      for (int output : {0, 1, 2}) EXPECT_FALSE(b.Output(output)) << output;
      EXPECT_EQ(redis(state_keys), ":0");
      EXPECT_TRUE(second.Get("/lighthouses/t1").json()["desired"].is_null());
      // Generations start again at 1.
      Answer again = second.Put("/lighthouses/t1/state", R"({"on":true})");
      ASSERT_EQ(again.status, 200) << again.body;
      EXPECT_EQ(again.json()["applied"]["generation"], 1);
    } else {
      EXPECT_EQ(redis(state_keys), ":6");
      // The monitor has probed the board since the start: whatever the
      // start-up would have switched came before that probe.
      ASSERT_TRUE(
          Eventually([&] { return redis("EXISTS relay:" + b.Addr() + ":status") == ":1"; }));
      for (int output : {0, 1, 2}) EXPECT_TRUE(b.Output(output)) << output;
      EXPECT_EQ(b.Log().size(), switches_before) << "the board was switched";
      EXPECT_EQ(second.Get("/lighthouses/t1").json()["synced"], true);
    }
    EXPECT_EQ(redis("EXISTS lighthouse:t1:history lighthouse:t2:history"), ":2");
    stop(second);
  }
}

// A stop while a demo runs, also with a board that never answers: prompt
// and clean, and the run ends with every lighthouse's desired state off. A
// demo never switches a board itself, so the next start switches the
// healthy board's outputs off.
TEST_F(LifecycleTest, StopDuringADemoIsPromptWithADeadBoard) {
  Board b;
  testsupport::FullBacklog dead("127.0.0.2");
  const std::string dead_addr = "127.0.0.2:" + std::to_string(dead.Port());
  const std::string config = Config(
      Json::array({Relay(b.Addr(), Json::array({Lighthouse("t1", {{"red", 0}, {"green", 1}})})),
                   Relay(dead_addr, Json::array({Lighthouse("t2", {{"red", 0}})}))}));
  {
    Towerd t(URL(), config);
    ASSERT_EQ(t.Post("/demo/run", R"({"program":"all_blink"})").status, 201);
    // The demo is at work once it has lit the healthy board.
    ASSERT_TRUE(Eventually([&] { return b.Output(0) && b.Output(1); }));
    stop(t);
    EXPECT_NE(t.Output().find("demo stopped"), std::string::npos);
  }
  for (const std::string id : {"t1", "t2"}) {
    auto desired = platform::json::Parse(RedisGet(URL(), "lighthouse:" + id + ":desired"));
    ASSERT_TRUE(desired) << id;
    for (const auto& [color, on] : (*desired)["colors"].items())
      EXPECT_EQ(on, false) << id << " " << color;
  }
  Towerd next(URL(), config);
  EXPECT_TRUE(Eventually([&] { return !b.Output(0) && !b.Output(1); }));
  EXPECT_TRUE(Eventually([&] { return next.Get("/lighthouses/t1").json()["synced"] == true; }));
  stop(next);
}

// Removing a lighthouse (and with it its board) while a switch of it is in
// flight on a slow or dead board: the change and the waiting request answer,
// the service keeps serving the other board, and nothing of the removed
// lighthouse or board is left in Redis but the generation counter (kept so
// that a lighthouse added again never reuses an old generation).
TEST_F(LifecycleTest, RemovingALighthouseWithASwitchInFlightLeavesNoKeys) {
  for (const bool dead_board : {false, true}) {
    SCOPED_TRACE(dead_board ? "dead board" : "slow board");
    testsupport::SharedRedis().FlushAll();
    Board healthy;
    std::optional<Board> slow;
    std::optional<testsupport::FullBacklog> dead;
    std::string addr;
    if (dead_board) {
      dead.emplace("127.0.0.3");
      addr = "127.0.0.3:" + std::to_string(dead->Port());
    } else {
      slow.emplace(std::vector<std::string>{"-delay", "1500"});
      addr = slow->Addr();
    }
    const Json kept =
        Json::array({Relay(healthy.Addr(), Json::array({Lighthouse("t1", {{"red", 0}})}))});
    Json all = kept;
    all.push_back(Relay(addr, Json::array({Lighthouse("t2", {{"red", 1}})})));
    Towerd t(URL(), Config(all));
    ASSERT_TRUE(Eventually([&] { return redis("EXISTS relay:" + addr + ":status") == ":1"; }));
    ASSERT_EQ(t.Put("/lighthouses/t1/state", R"({"on":true})").status, 200);

    std::optional<Answer> put;
    std::jthread writer([&] { put = t.Put("/lighthouses/t2/state", R"({"on":true})"); });
    // In flight: the desired state is stored and the reconciler has begun
    // switching it.
    ASSERT_TRUE(Eventually([&] { return redis("EXISTS lighthouse:t2:desired") == ":1"; }));
    ASSERT_TRUE(Eventually([&] { return logHas(t.Output(), "reconciling lighthouse", "id=t2"); }));

    Answer changed = t.Post("/config", platform::json::Dump(kept));
    ASSERT_EQ(changed.status, 200) << changed.body;
    writer.join();
    ASSERT_TRUE(put);
    EXPECT_NE(put->status, 0);
    EXPECT_NE(put->status, 500) << put->body;

    // The switch in flight has come back (its duration is recorded when the
    // request returns, answered, failed or cancelled).
    const std::string returned =
        "relay_request_duration_seconds_count{ip=\"" + addr + "\",operation=\"set_output\"}";
    ASSERT_TRUE(Eventually([&] {
      return t.Get("/metrics").body.find(returned) != std::string::npos;
    })) << t.Get("/metrics").body;

    // Still serving the other board, and a monitor pass has run since.
    Answer off = t.Put("/lighthouses/t1/state", R"({"on":false})");
    EXPECT_EQ(off.status, 200) << off.body;
    EXPECT_FALSE(healthy.Output(0));
    const std::string before = RedisGet(URL(), "relay:" + healthy.Addr() + ":status");
    ASSERT_TRUE(Eventually(
        [&] { return RedisGet(URL(), "relay:" + healthy.Addr() + ":status") != before; }));
    Answer health = t.Get("/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.json()["redis"], true);
    EXPECT_EQ(t.Get("/lighthouses/t2").status, 404);

    EXPECT_EQ(redis("EXISTS lighthouse:t2:desired lighthouse:t2:applied lighthouse:t2:history "
                    "relay:" +
                    addr + ":status"),
              ":0");
    EXPECT_EQ(redis("EVAL \"return #redis.call('KEYS', ARGV[1])\" 0 lighthouse:t2:*"), ":1");
    EXPECT_EQ(redis("EXISTS lighthouse:t2:gen"), ":1");
    const std::string metrics = t.Get("/metrics").body;
    EXPECT_EQ(metrics.find("relay_online{ip=\"" + addr + "\"}"), std::string::npos);
  }
}

// Configuration changes racing through the routes: afterwards the saved file
// holds exactly what the service answers, and the members no route changes
// are still there.
TEST_F(LifecycleTest, ParallelConfigurationChangesLeaveTheFileEqualToMemory) {
  // Boards nobody answers for: the changes, not the switching, are tested.
  auto list = [](int i) {
    Json relays = Json::array();
    for (int r = 0; r <= i % 3; ++r)
      relays.push_back(
          Relay("127.0.1." + std::to_string(i + 1) + ":" + std::to_string(1000 + r),
                Json::array({Lighthouse("t" + std::to_string(i) + "-" + std::to_string(r),
                                        {{"red", 0}, {"green", 1}})})));
    return relays;
  };
  Towerd t(URL(), Config(list(0), Json{{"ping_interval", 7}}));
  constexpr int kWriters = 12;
  {
    std::vector<std::jthread> ts;
    for (int i = 0; i < kWriters; ++i)
      ts.emplace_back([&, i] {
        const Answer a = t.Post("/config", platform::json::Dump(list(i)));
        EXPECT_EQ(a.status, 200) << a.body;
        EXPECT_EQ(
            t.Put("/telemetry", i % 2 ? R"({"enabled":true})" : R"({"enabled":false})").status,
            200);
      });
  }
  const Json shown = t.Get("/config").json();
  const Json file = platform::json::Parse(testsupport::ReadFile(t.ConfigPath())).value_or(Json());
  ASSERT_TRUE(file.is_object());
  EXPECT_EQ(file["relays"], shown);
  EXPECT_EQ(file["telemetry_enabled"], t.Get("/telemetry").json()["enabled"]);
  EXPECT_EQ(file["ping_interval"], 7);
  // The answer is one writer's list whole, never a mix of two.
  auto boards = [](const Json& relays) {
    std::vector<std::string> out;
    for (const auto& r : relays) out.push_back(r["relay_ip"]);
    return out;
  };
  bool whole = false;
  for (int i = 0; i < kWriters; ++i) whole = whole || boards(shown) == boards(list(i));
  EXPECT_TRUE(whole) << shown.dump();
}

}  // namespace
}  // namespace towerd::testing
