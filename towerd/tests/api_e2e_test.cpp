// The service's other routes end to end: hot reconfiguration and its saves,
// telemetry, demos, the status hub, CORS, metrics and the orderly stop.

#include <sys/stat.h>

#include "tests/support/redis_server.hpp"
#include "tests/support/ws_client.hpp"
#include "towerd/tests/towerd_testing.hpp"

namespace towerd::testing {
namespace {

class ApiTest : public testsupport::RedisTest {};

// Gives the reply in Redis's wire form: an integer reads ":1", and a bulk string starts with "$"
// and its length.
std::string redis(const std::string& cmd) { return testsupport::SharedRedis().Command(cmd); }

// Walks one running service through refused and accepted configurations, then looks at the saved
// file. The steps build on each other: the keys written for t2 at the start are the ones whose
// removal is checked later.
TEST_F(ApiTest, ConfigurationChangesTakeEffectAndAreSaved) {
  Board b({"-user", "ops", "-pass", "s3cret"});
  Json relays = Json::array({Relay(
      b.Addr(), Json::array({Lighthouse("t1", {{"red", 0}}), Lighthouse("t2", {{"red", 1}})}),
      {{"auth_user", "ops"}, {"auth_pass", "s3cret"}})});
  Json doc = platform::json::Parse(Config(relays)).value();
  // A member the service has no use for, planted to see whether it survives the rewriting of the
  // file.
  doc["comment"] = "kept";
  Towerd t(URL(), platform::json::Dump(doc));
  ::chmod(t.ConfigPath().c_str(), 0644);

  // Creates t2's state keys. Without this switch the later checks that they are gone would pass on
  // keys that had never existed.
  ASSERT_EQ(t.Put("/lighthouses/t2/state", R"({"on":true})").status, 200);
  ASSERT_EQ(redis("EXISTS lighthouse:t2:applied"), ":1");

  // GET /config never shows credentials.
  Json shown = t.Get("/config").json();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_FALSE(shown[0].contains("auth_user"));
  EXPECT_FALSE(shown[0].contains("auth_pass"));

  // Refusals change nothing.
  struct Refusal {
    std::string body;
    int status;
    std::string error;
  };
  // Text that does not parse gets 400; a well-formed list that breaks a rule gets 422. In the
  // third body the clash is between two entries for the same address, so it shows only when the
  // outputs are compared across entries.
  std::vector<Refusal> refusals = {
      {"[{", 400, "invalid json"},
      {R"([{"relay_ip":"127.0.0.1","lighthouses":[{"id":"x","colors":{"red":0}},{"id":"x","colors":{"red":1}}]}])",
       422, "duplicate lighthouse id: x"},
      {R"([{"relay_ip":"127.0.0.1","lighthouses":[{"id":"x","colors":{"red":0}}]},{"relay_ip":"127.0.0.1","lighthouses":[{"id":"y","colors":{"green":0}}]}])",
       422, "relay 127.0.0.1: output 0 used by both x and y (green)"},
      {R"([{"relay_ip":"127.0.0.1/cgi?x=","lighthouses":[]}])", 422,
       "relay 127.0.0.1/cgi?x=: invalid address (host name or IP address with an optional :port "
       "expected)"},
  };
  for (const auto& r : refusals) {
    Answer a = t.Post("/config", r.body);
    EXPECT_EQ(a.status, r.status) << r.body;
    EXPECT_EQ(a.json(), Json({{"error", r.error}}));
  }
  EXPECT_EQ(t.Get("/config").json(), shown);

  // Posting back what GET /config showed, minus t2: the board keeps its own
  // credentials, t2's state keys go, its generation counter stays.
  shown[0]["lighthouses"].erase(1);
  Answer ok = t.Post("/config", platform::json::Dump(shown));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json(), Json({{"status", "ok"}}));
  EXPECT_EQ(t.Get("/lighthouses/t2").status, 404);
  EXPECT_EQ(redis("EXISTS lighthouse:t2:applied"), ":0");
  EXPECT_EQ(redis("EXISTS lighthouse:t2:desired"), ":0");
  EXPECT_EQ(redis("EXISTS lighthouse:t2:history"), ":0");
  // "$1" at the start means the value exists and its length begins with 1, such as a one-digit
  // counter. A missing key would answer "$-1" and fail the check.
  EXPECT_EQ(redis("GET lighthouse:t2:gen").rfind("$1", 0), 0u);
  // The POST before this carried no credentials, so switching the password-protected board now
  // shows that the kept ones are in use and not merely still in the file.
  Answer on = t.Put("/lighthouses/t1/state", R"({"on":true})");
  EXPECT_EQ(on.status, 200) << on.body;
  EXPECT_TRUE(b.Output(0));

  // The file: 0600, unknown keys kept, credentials kept on disk.
  struct stat st {};
  ASSERT_EQ(::stat(t.ConfigPath().c_str(), &st), 0);
  // The file was set to 0644 after the start, so 0600 here shows that a save sets the mode itself
  // and does not carry over the old one.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Json saved = platform::json::Parse(testsupport::ReadFile(t.ConfigPath())).value();
  EXPECT_EQ(saved["comment"], "kept");
  EXPECT_EQ(saved["relays"][0]["auth_pass"], "s3cret");
  EXPECT_EQ(saved["relays"][0]["lighthouses"].size(), 1u);
  // Checks the layout as well as the content: members of the top object are indented by four
  // spaces.
  EXPECT_NE(testsupport::ReadFile(t.ConfigPath()).find("\n    \"relays\": ["), std::string::npos);

  // Telemetry switch.
  EXPECT_EQ(t.Get("/telemetry").json()["enabled"], false);
  Answer tel = t.Put("/telemetry", R"({"enabled":true})");
  EXPECT_EQ(tel.json(), Json({{"enabled", true}}));
  EXPECT_EQ(t.Put("/telemetry", R"({})").status, 400);
  // Read after the refused PUT, so it also shows that a body without "enabled" leaves the saved
  // value at true.
  EXPECT_EQ(
      platform::json::Parse(testsupport::ReadFile(t.ConfigPath())).value()["telemetry_enabled"],
      true);
}

// Two entries for one board that share an output would switch each other's
// lighthouse: the service refuses to start on such a file.
TEST_F(ApiTest, OverlappingOutputsOfOneBoardStopTheStart) {
  testsupport::TempDir dir;
  // The ids and colours differ and only the address and output 3 are shared, so the clash of
  // outputs is the one reason to refuse.
  Json relays =
      Json::array({Relay("127.0.0.1:9", Json::array({Lighthouse("north", {{"red", 3}})})),
                   Relay("127.0.0.1:9", Json::array({Lighthouse("south", {{"green", 3}})}))});
  testsupport::WriteFile(dir.File("config.json"), Config(relays));
  testsupport::Process p(testsupport::BinaryPath("towerd"),
                         {"-port", std::to_string(testsupport::FreePort())},
                         {{"APP_CONFIG", dir.File("config.json")},
                          {"REDIS_URL", URL()},
                          {"TELEMETRY_STATE_FILE", dir.File("telemetry.json")},
                          {"API_HOST", "127.0.0.1"}});
  EXPECT_GT(p.Wait(std::chrono::seconds(30)), 0);  // -1: still running
  EXPECT_NE(p.Output().find("output 3 used by both north and south"), std::string::npos)
      << p.Output();
}

// A lighthouse moved to another board, or rewired to other outputs, is not
// synced with its new outputs until they are switched.
TEST_F(ApiTest, RewiredLighthouseIsSwitchedOnItsNewOutputs) {
  Board a, b;
  // Keeps the id t1 and the colour red and varies only the board and the output, so the service
  // sees the same lighthouse wired differently.
  auto relays = [](const Board& board, int output) {
    return Json::array({Relay(board.Addr(), Json::array({Lighthouse("t1", {{"red", output}})}))});
  };
  Towerd t(URL(), Config(relays(a, 0)));
  Answer on = t.Put("/lighthouses/t1/state", R"({"on":true})");
  ASSERT_EQ(on.status, 200) << on.body;
  ASSERT_TRUE(a.Output(0));
  int64_t generation = on.json()["applied"]["generation"].get<int64_t>();

  struct Case {
    const Board& board;
    int output;
  };
  // The first case moves t1 from board a to board b, the second stays on b and changes output 2 to
  // 5. No state is sent inside the loop: the lamp must come on from the desired state kept since
  // the first PUT.
  for (const Case& c : {Case{b, 2}, Case{b, 5}}) {
    Answer ok = t.Post("/config", platform::json::Dump(relays(c.board, c.output)));
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_TRUE(Eventually([&] { return c.board.Output(c.output); })) << c.output;
    // "synced" alone could still describe the record from the old wiring. Asking for an applied
    // generation above the last one proves that the new outputs were switched.
    EXPECT_TRUE(Eventually([&] {
      Json info = t.Get("/lighthouses/t1").json();
      return info["synced"] == true && info["applied"]["generation"].get<int64_t>() > generation;
    }));
    // The new baseline, so that the next case cannot be satisfied by this case's applied record.
    generation = t.Get("/lighthouses/t1").json()["applied"]["generation"].get<int64_t>();
  }
}

TEST_F(ApiTest, DemosStartStopAndRefuseASecondRun) {
  Board b;
  // "b" is listed before "a", against byte order, which puts "a" on output 1. That is the output
  // the wave check waits for.
  Json relays = Json::array({Relay(
      b.Addr(), Json::array({Lighthouse("b", {{"red", 0}}), Lighthouse("a", {{"red", 1}})}))});
  Towerd t(URL(), Config(relays));
  EXPECT_EQ(t.Get("/demo/programs").json(), Json({"running_light", "all_blink", "wave"}));

  Answer run = t.Post("/demo/run", R"({"program":"wave"})");
  ASSERT_EQ(run.status, 201) << run.body;
  std::string id = run.json()["run_id"];
  EXPECT_EQ(run.json()["status"], "running");
  EXPECT_EQ(id.rfind("demo-wave-", 0), 0u);

  // A different program is refused as well: the limit is one run at a time, not one per program.
  // The error names the run in progress, which is the id needed to stop it.
  Answer again = t.Post("/demo/run", R"({"program":"all_blink"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.json(), Json({{"error", "demo already running: " + id}}));
  Answer unknown = t.Post("/demo/run", R"({"program":"disco"})");
  EXPECT_EQ(unknown.json(), Json({{"error", "unknown demo program: disco"}}));
  EXPECT_EQ(t.Post("/demo/run", "{").status, 400);
  Json running = t.Get("/demo/running").json();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0]["id"], id);
  EXPECT_EQ(running[0]["state"], "running");

  // The wave lights "a" first (ids in byte order).
  EXPECT_TRUE(Eventually([&] { return b.Output(1); }));

  EXPECT_EQ(t.Delete("/demo/nope").json(), Json({{"error", "demo not found: nope"}}));
  Answer stop = t.Delete("/demo/" + id);
  EXPECT_EQ(stop.json(), Json({{"status", "stopped"}}));
  // The answer to DELETE does not promise that the run has already left the list, so this polls.
  // Once the list is empty the desired states must be off at once, while the board follows later
  // through its own requests and is polled again.
  EXPECT_TRUE(Eventually([&] { return t.Get("/demo/running").json().empty(); }));
  for (const auto& l : t.Get("/lighthouses").json())
    EXPECT_EQ(l["desired"]["colors"]["red"], false) << l.dump();
  EXPECT_TRUE(Eventually([&] { return !b.Output(0) && !b.Output(1); }));
}

// Messages hold the whole list of lighthouses, so a client can take any one of them as the current
// state without having seen those before it.
TEST_F(ApiTest, HubSendsSnapshotsOnConnectAndAfterChanges) {
  Board b;
  Towerd t(URL(),
           Config(Json::array({Relay(b.Addr(), Json::array({Lighthouse("t1", {{"red", 0}})}))})));
  testsupport::WsClient ws;
  ASSERT_TRUE(ws.Connect(t.Port(), "/ws/status")) << ws.LastError();
  auto first = ws.Receive(std::chrono::seconds(20));
  ASSERT_TRUE(first);
  Json snap = platform::json::Parse(*first).value();
  ASSERT_TRUE(snap.is_array());
  EXPECT_EQ(snap[0]["id"], "t1");

  ASSERT_EQ(t.Put("/lighthouses/t1/state", R"({"on":true})").status, 200);
  bool seen = false;
  // Snapshots sent before the board is switched may show red still off or not synced, so these are
  // read past. The 20 seconds apply to each message; when none arrives in time the loop ends and
  // the check below fails.
  while (auto msg = ws.Receive(std::chrono::seconds(20))) {
    Json j = platform::json::Parse(*msg).value();
    if (j[0]["synced"] == true && j[0]["applied"]["colors"]["red"] == true) {
      seen = true;
      break;
    }
  }
  EXPECT_TRUE(seen);
}

TEST_F(ApiTest, CorsEverywhereAndMetricsByRoutePattern) {
  Board b;
  Towerd t(URL(),
           Config(Json::array({Relay(b.Addr(), Json::array({Lighthouse("t1", {{"red", 0}}),
                                                            Lighthouse("t2", {{"red", 1}})}))})));
  // The preflight must succeed whether or not the path is a normal route: an unknown path and the
  // WebSocket path get the same 204 and headers as a real one.
  for (const std::string path : {"/lighthouses/t1/state", "/nowhere", "/ws/status"}) {
    Answer pre = Call(t.Port(), "OPTIONS", path);
    EXPECT_EQ(pre.status, 204) << path;
    EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Headers"), "Content-Type");
  }
  EXPECT_EQ(t.Get("/nowhere").headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(t.Get("/_ping").body, "{\"pong\":\"pong\"}\n");
  EXPECT_EQ(t.Get("/openapi.yaml").body.rfind("openapi: 3.0.3", 0), 0u);
  EXPECT_NE(t.Get("/").body.find("<html lang=\"ru\">"), std::string::npos);

  // Two different ids must land in one series: the check below wants a count of 2 under
  // "/lighthouses/{id}". Labelling by the raw path would give each lighthouse a series of its own.
  t.Get("/lighthouses/t1");
  t.Get("/lighthouses/t2");
  // Makes the service talk to the board, which the set_output series looked for below need. Those
  // are matched without their values, as the number of requests is not fixed.
  ASSERT_EQ(t.Put("/lighthouses/t1/state", R"({"on":true})").status, 200);
  std::string m = t.Get("/metrics").body;
  for (const std::string& want : std::vector<std::string>{
           "api_requests_total{method=\"GET\",path=\"/lighthouses/{id}\",status=\"200\"} 2",
           "api_request_duration_seconds_count{method=\"GET\",path=\"/lighthouses/{id}\"} 2",
           "relay_requests_total{ip=\"" + b.Addr() + "\",operation=\"set_output\",status=\"ok\"}",
           "relay_request_duration_seconds_count{ip=\"" + b.Addr() + "\",operation=\"set_output\"}",
           "# HELP relays_total Total number of configured relays"})
    EXPECT_NE(m.find(want), std::string::npos) << want << "\n" << m;
  EXPECT_EQ(m.find("path=\"/lighthouses/t1\""), std::string::npos);
}

TEST_F(ApiTest, StopEndsTheDemoWithEverythingOff) {
  Board b;
  Towerd t(URL(),
           Config(Json::array({Relay(b.Addr(), Json::array({Lighthouse("t1", {{"red", 0}})}))})));
  ASSERT_EQ(t.Post("/demo/run", R"({"program":"all_blink"})").status, 201);
  // Waits until the demo has written a desired state, so that the stop has something to turn off
  // and the key read at the end exists.
  EXPECT_TRUE(Eventually([&] { return redis("EXISTS lighthouse:t1:desired") == ":1"; }));
  t.Proc().Signal(SIGTERM);
  EXPECT_EQ(t.Proc().Wait(std::chrono::seconds(30)), 0) << t.Output();
  EXPECT_NE(t.Output().find("shutdown complete"), std::string::npos);
  EXPECT_NE(t.Output().find("demo stopped"), std::string::npos);
  // Read straight from Redis because the service has already exited. The final state must have
  // been stored before the process ended.
  Json desired = platform::json::Parse(RedisGet(URL(), "lighthouse:t1:desired")).value();
  EXPECT_EQ(desired["colors"], Json({{"red", false}}));
}

}  // namespace
}  // namespace towerd::testing
