// Desired states end to end: towerd on a real Redis switching switchsim
// boards, answering state requests, streaming history and failures, and
// keeping up when boards misbehave.

#include <sys/stat.h>

#include <future>

#include "tests/support/redis_server.hpp"
#include "towerd/tests/towerd_testing.hpp"

namespace towerd::testing {
namespace {

class StateTest : public testsupport::RedisTest {};

Json twoTowers(const std::string& addr) {
  return Json::array({Relay(addr, Json::array({Lighthouse("t1", {{"red", 0}, {"green", 1}}),
                                               Lighthouse("t2", {{"red", 2}})}))});
}

TEST_F(StateTest, RequestsSwitchTheBoardAndAnswerWithTheAppliedState) {
  Board b;
  Towerd t(URL(), Config(twoTowers(b.Addr())));

  Answer on = t.Put("/lighthouses/t1/state", R"({"on":true})");
  ASSERT_EQ(on.status, 200) << on.body;
  Json j = on.json();
  EXPECT_EQ(j["synced"], true);
  EXPECT_EQ(j["desired"]["colors"], Json({{"green", true}, {"red", true}}));
  EXPECT_EQ(j["applied"]["generation"], j["desired"]["generation"]);
  EXPECT_FALSE(j.contains("error"));
  EXPECT_TRUE(b.Output(0));
  EXPECT_TRUE(b.Output(1));
  int64_t g1 = j["desired"]["generation"].get<int64_t>();

  // A partial map touches only its colours; an unknown colour is skipped.
  Answer part = t.Put("/lighthouses/t1/state", R"({"colors":{"red":false,"blue":true},"on":true})");
  ASSERT_EQ(part.status, 200) << part.body;
  EXPECT_EQ(part.json()["applied"]["generation"], g1 + 1);
  EXPECT_FALSE(b.Output(0));
  EXPECT_TRUE(b.Output(1));
  EXPECT_NE(t.Output().find("reconciler: unknown colors skipped"), std::string::npos);

  Json hist = t.Get("/lighthouses/t1/history").json();
  ASSERT_EQ(hist.size(), 2u);
  EXPECT_EQ(hist[0]["values"],
            Json({{"generation", std::to_string(g1 + 1)}, {"blue", "true"}, {"red", "false"}}));
  EXPECT_EQ(hist[1]["values"]["generation"], std::to_string(g1));

  Json info = t.Get("/lighthouses/t1").json();
  EXPECT_EQ(info["synced"], true);
  EXPECT_EQ(info["relay_ip"], b.Addr());
  EXPECT_EQ(info["color_outputs"], Json({{"green", 1}, {"red", 0}}));

  // An empty map switches nothing and is still applied.
  Answer empty = t.Put("/lighthouses/t2/state", R"({"colors":{}})");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.json()["applied"]["colors"], Json::object());

  Answer off = t.Delete("/lighthouses/t1/state");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_FALSE(b.Output(1));

  Answer all = t.Put("/lighthouses/state", R"({"on":true})");
  ASSERT_EQ(all.status, 200) << all.body;
  ASSERT_EQ(all.json().size(), 2u);
  for (const auto& r : all.json()) EXPECT_EQ(r["synced"], true) << all.body;
  for (int n : {0, 1, 2}) EXPECT_TRUE(b.Output(n)) << n;
  Answer none = t.Delete("/lighthouses/state");
  ASSERT_EQ(none.status, 200) << none.body;
  for (int n : {0, 1, 2}) EXPECT_FALSE(b.Output(n)) << n;
}

TEST_F(StateTest, RefusedRequestsLeaveRedisAlone) {
  Board b;
  Towerd t(URL(), Config(twoTowers(b.Addr())));
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  };
  std::vector<Case> cases = {
      {"PUT", "/lighthouses/t1/state", "{}", 400, "specify 'on' or 'colors'"},
      {"PUT", "/lighthouses/t1/state", "{nope", 400, "invalid json"},
      {"PUT", "/lighthouses/t1/state", R"({"colors":{"red":1}})", 400, "invalid json"},
      {"PUT", "/lighthouses/t1/state", std::string(70000, ' ') + "{\"on\":true}", 400,
       "invalid json"},
      {"PUT", "/lighthouses/zz/state", "{nope", 404, "unknown lighthouse"},
      {"DELETE", "/lighthouses/zz/state", "", 404, "unknown lighthouse"},
      {"GET", "/lighthouses/zz", "", 404, "unknown lighthouse"},
      {"GET", "/lighthouses/zz/history", "", 404, "unknown lighthouse"},
      {"PUT", "/lighthouses/state", "{}", 400, "specify 'on' or 'colors'"},
      {"GET", "/relays/127.0.0.1:1/ping", "", 404, "unknown relay"},
  };
  for (const auto& c : cases) {
    Answer a = Call(t.Port(), c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << ": " << a.body;
    EXPECT_EQ(a.json(), Json({{"error", c.error}})) << c.path;
  }
  EXPECT_EQ(testsupport::SharedRedis().Command("EXISTS lighthouse:t1:gen"), ":0");
}

TEST_F(StateTest, FailingBoardAnswers504StreamsFailuresAndCatchesUpLater) {
  Board b({"-error-rate", "100"});
  Towerd t(URL(), Config(twoTowers(b.Addr()), {{"apply_timeout", 2}}));

  Answer a = t.Put("/lighthouses/t1/state", R"({"colors":{"red":true}})");
  ASSERT_EQ(a.status, 504) << a.body;
  Json j = a.json();
  EXPECT_EQ(j["synced"], false);
  EXPECT_TRUE(j["applied"].is_null());
  EXPECT_EQ(j["desired"]["colors"], Json({{"red", true}}));
  EXPECT_EQ(j["error"], "timeout: relay may be offline, desired state saved");

  Json fails = t.Get("/fails").json();
  ASSERT_FALSE(fails.empty());
  Json v = fails[0]["values"];
  EXPECT_EQ(v["id"], "t1");
  EXPECT_EQ(v["relay_ip"], b.Addr());
  EXPECT_EQ(v["output"], "0");
  EXPECT_EQ(v["color"], "red");
  EXPECT_EQ(v["error"].get<std::string>().rfind("relay " + b.Addr() + " output 0: status 500", 0),
            0u);
  EXPECT_FALSE(t.Get("/lighthouses/t1").json()["synced"]);

  // The board recovers; the stored state is applied by the next pass.
  ASSERT_EQ(
      Call(
          b.Port(), "POST", "/api/settings",
          R"({"num_outputs":8,"auth_user":"admin","auth_pass":"gravo","delay_ms":0,"error_rate":0})")
          .status,
      200);
  EXPECT_TRUE(Eventually([&] { return t.Get("/lighthouses/t1").json()["synced"] == true; }));
  EXPECT_TRUE(b.Output(0));
}

// Requests racing on one lighthouse: whatever order their writes reach
// Redis in, the newest generation is the one desired and applied, and no
// request waits in vain for a state an older one overwrote.
TEST_F(StateTest, RacingRequestsEndOnTheNewestGeneration) {
  Board b({"-delay", "20"});
  Towerd t(URL(), Config(twoTowers(b.Addr()), {{"apply_timeout", 20}}));
  constexpr int kClients = 8;
  constexpr int kRounds = 4;
  std::vector<std::future<std::vector<int>>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::async(std::launch::async, [&, c] {
      std::vector<int> statuses;
      for (int r = 0; r < kRounds; ++r) {
        bool red = (c + r) % 2 == 0;
        std::string body = std::string(R"({"colors":{"red":)") + (red ? "true" : "false") +
                           R"(,"green":)" + (red ? "false" : "true") + "}}";
        statuses.push_back(t.Put("/lighthouses/t1/state", body).status);
      }
      return statuses;
    }));
  }
  for (auto& f : clients)
    for (int s : f.get()) EXPECT_EQ(s, 200);
  Json info = t.Get("/lighthouses/t1").json();
  EXPECT_EQ(info["desired"]["generation"], kClients * kRounds);
  EXPECT_EQ(info["applied"]["generation"], kClients * kRounds);
  EXPECT_EQ(info["synced"], true);
  bool red = info["applied"]["colors"]["red"].get<bool>();
  EXPECT_EQ(b.Output(0), red);
  EXPECT_EQ(b.Output(1), !red);
}

// A board that never answers holds up only its own lighthouses, and the
// notifications for them are merged instead of queueing one pass each.
TEST_F(StateTest, DeadBoardDoesNotStallOtherBoards) {
  Board good;
  Blackhole dead;
  Json relays = Json::array(
      {Relay(dead.Addr(), Json::array({Lighthouse("d1", {{"red", 0}, {"green", 1}}),
                                       Lighthouse("d2", Json::object())})),
       Relay(good.Addr(), Json::array({Lighthouse("g1", {{"red", 0}, {"green", 1}})}))});
  Towerd t(URL(), Config(relays, {{"apply_timeout", 10}, {"relay_http_timeout", 2}}));

  // Twenty waiting requests for the dead board's lighthouse.
  std::vector<std::future<int>> waiting;
  for (int i = 0; i < 20; ++i)
    waiting.push_back(std::async(std::launch::async, [&] {
      return t.Put("/lighthouses/d1/state", R"({"on":true})").status;
    }));
  EXPECT_TRUE(Eventually([&] { return dead.Accepted() > 0; }));

  // A request for the healthy board is applied at once.
  Answer a = t.Put("/lighthouses/g1/state", R"({"on":true})");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(good.Output(0));
  EXPECT_TRUE(good.Output(1));

  for (auto& w : waiting) EXPECT_EQ(w.get(), 504);

  // Twenty notifications did not become twenty passes: a lighthouse of the
  // dead board that needs no switching is reached within a pass or two.
  Answer d2 = t.Put("/lighthouses/d2/state", R"({"colors":{}})");
  EXPECT_EQ(d2.status, 200) << d2.body;
}

TEST_F(StateTest, MonitorFollowsBoardsGoingAndComingBack) {
  Board b;
  Towerd t(URL(), Config(twoTowers(b.Addr())));
  EXPECT_TRUE(Eventually([&] {
    Json r = t.Get("/relays").json();
    return r.size() == 1 && r[0]["online"] == true && r[0]["ping_ms"].is_number();
  }));
  ASSERT_EQ(t.Put("/lighthouses/t1/state", R"({"on":true})").status, 200);
  std::string last_seen = t.Get("/relays").json()[0]["last_seen"];
  EXPECT_FALSE(last_seen.empty());

  b.Stop();
  EXPECT_TRUE(Eventually([&] { return t.Get("/relays").json()[0]["online"] == false; }));
  Json r = t.Get("/relays").json()[0];
  EXPECT_TRUE(r["ping_ms"].is_null());
  EXPECT_FALSE(r["last_seen"].get<std::string>().empty());
  EXPECT_EQ(r["lighthouses"], Json({"t1", "t2"}));
  Json fails = t.Get("/fails").json();
  ASSERT_FALSE(fails.empty());
  EXPECT_EQ(fails[0]["values"]["event"], "relay_unreachable");
  EXPECT_EQ(fails[0]["values"]["ip"], b.Addr());
  EXPECT_NE(t.Get("/metrics").body.find("relay_online{ip=\"" + b.Addr() + "\"} 0"),
            std::string::npos);

  // Back with nothing pending: the monitor sees the transition.
  b.Start();
  EXPECT_TRUE(
      Eventually([&] { return t.Output().find("relay came back online") != std::string::npos; }));
  EXPECT_NE(t.Output().find("relay went offline"), std::string::npos);

  // Away again, a state is stored; when the board returns it is applied.
  b.Stop();
  EXPECT_TRUE(Eventually([&] { return t.Get("/relays").json()[0]["online"] == false; }));
  Answer a = t.Put("/lighthouses/t2/state", R"({"on":true})");
  EXPECT_EQ(a.status, 504) << a.body;
  b.Start();
  EXPECT_TRUE(Eventually([&] { return t.Get("/relays").json()[0]["online"] == true; }));
  EXPECT_TRUE(Eventually([&] { return t.Get("/lighthouses/t2").json()["synced"] == true; }));
  EXPECT_TRUE(b.Output(2));
  Json health = t.Get("/health").json();
  EXPECT_EQ(health["redis"], true);
  ASSERT_EQ(t.Get("/relays/" + b.Addr() + "/ping").json()["online"], true);
}

}  // namespace
}  // namespace towerd::testing
