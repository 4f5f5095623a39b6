// paneld against real Redis and running panelsim displays.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "paneld/tests/service.hpp"
#include "tests/support/ws_client.hpp"

namespace paneld::testing {
namespace {

using testsupport::RedisTest;

// Sends requests to a running service and follows them through Redis and the display writer to the
// registers of simulated displays. A request stores a desired state with a generation number, the
// writer brings the display to it and records the applied state, and the request is answered once
// that has happened or its time runs out. The tests check the answer, the views built from the
// stored states and the simulator's own state against each other. Later ones freeze processes,
// race requests or leave a socket unread to see that one bad party does not hold up the rest.
std::string stateBody(const std::string& top, const std::string& extra = "") {
  return R"({"on":true,"text_top":")" + top + "\"" + extra + "}";
}

// What the simulator decoded from its registers, which is independent of what the service reports
// as applied.
Json displayOf(Sim& sim) { return sim.GetJson("/api/state")["display"]; }

class PaneldTest : public RedisTest {};

TEST_F(PaneldTest, StateArrivesInRegistersAsADisplayExpects) {
  Sim sim;
  Service svc(URL(), {.displays = {{"127.0.0.1", sim.ModbusPort()}}});
  const std::string ip = "127.0.0.1";
  // The general colour fills in the lines that name none, so top and middle turn green while
  // color_bottom keeps its own red. Colour names are taken in either case.
  auto r = svc.Do("PUT", "/displays/" + ip + "/state",
                  R"({"on":true,"text_top":"Привет","text_middle":"ABC","text_bottom":"Склад 7",)"
                  R"("color":"green","color_bottom":"RED","brightness":5})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json body = r.Parsed();
  EXPECT_TRUE(body["synced"].get<bool>());
  // Equal generations are what ties the applied state to this very request.
  EXPECT_EQ(body["applied"]["generation"], body["desired"]["generation"]);

  Json d = displayOf(sim);
  EXPECT_EQ(d["text_top"], "Привет");
  EXPECT_EQ(d["text_middle"], "ABC");
  EXPECT_EQ(d["text_bottom"], "Склад 7");
  EXPECT_EQ(d["color_top"]["value"], 2);
  EXPECT_EQ(d["color_middle"]["value"], 2);
  EXPECT_EQ(d["color_bottom"]["value"], 1);
  EXPECT_EQ(d["brightness"], 5);

  // One register per request: the log holds one entry per register written.
  Json log = sim.GetJson("/api/log");
  size_t text_writes = 0;
  // Registers 0 to 20 hold the text. Colour and brightness writes lie above them and are left out
  // of the count.
  for (const auto& e : log)
    if (e["register"].get<int>() <= 20) ++text_writes;
  // Two characters share a register, so 6, 3 and 7 characters take 3, 2 and 4 registers. With the
  // 21 cleared first that makes 30 writes.
  EXPECT_EQ(text_writes, 21u + 3 + 2 + 4);  // clear, then the three lines

  // The views and the history agree.
  Json list = svc.GetJson("/displays");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0]["synced"].get<bool>());
  Json hist = svc.GetJson("/displays/" + ip + "/history?limit=5000");
  ASSERT_EQ(hist["entries"].size(), 1u);
  EXPECT_EQ(hist["entries"][0]["state"]["text_top"], "Привет");
  // The history holds brightness as a string, unlike the number in the display's state.
  EXPECT_EQ(hist["entries"][0]["state"]["brightness"], "5");

  // Raw register read shows the encoding; 201 registers are refused.
  Json regs = svc.GetJson("/debug/displays/" + ip + "/registers?from=7&to=8");
  ASSERT_EQ(regs["registers"].size(), 2u);
  // The middle line starts at register 7. The first character is in the high byte: A is 0x41 and B
  // is 0x42. The odd C leaves a zero low byte in the next register.
  EXPECT_EQ(regs["registers"][0]["hex"], "0x4142");
  EXPECT_EQ(regs["registers"][1]["hex"], "0x4300");
  // Both ends are included, so 0 to 200 is 201 registers and 0 to 199 is exactly the limit of 200.
  EXPECT_EQ(svc.Do("GET", "/debug/displays/" + ip + "/registers?from=0&to=200").status, 422);
  EXPECT_EQ(svc.GetJson("/debug/displays/" + ip + "/registers?from=0&to=199")["registers"].size(),
            200u);

  // DELETE clears the display.
  r = svc.Do("DELETE", "/displays/" + ip + "/state");
  ASSERT_EQ(r.status, 200) << r.body;
  // Clearing does not delete the applied state; it applies one that is switched off.
  EXPECT_EQ(r.Parsed()["applied"]["on"], false);
  EXPECT_EQ(displayOf(sim)["text_top"], "");
}

TEST_F(PaneldTest, ValidationAnswers) {
  Sim sim;
  Service svc(URL(), {.displays = {{"127.0.0.1", sim.ModbusPort()}}});
  struct Case {
    std::string path, body;
    int status;
    std::string error;
  };
  // Each row breaks one stage: the JSON syntax, the address, then the field rules, the last
  // through the group route. The nine-character text is one over the limit.
  for (const auto& c : std::vector<Case>{
           {"/displays/127.0.0.1/state", "{", 400, "invalid json"},
           {"/displays/127.0.0.9/state", stateBody("A"), 404, "unknown display"},
           {"/displays/127.0.0.1/state", stateBody("123456789"), 422, "validation failed"},
           {"/displays/127.0.0.1/state", stateBody("5 €"), 422, "validation failed"},
           {"/displays/state", stateBody("A", R"(,"color":"orange","brightness":11)"), 422,
            "validation failed"},
       }) {
    auto r = svc.Do("PUT", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << " " << r.body;
    EXPECT_EQ(r.Parsed()["error"], c.error) << c.body;
  }
  Json bad =
      svc.Do("PUT", "/displays/state", stateBody("A", R"(,"color":"orange","brightness":11)"))
          .Parsed();
  // Both errors come back together, colour before brightness, instead of stopping at the first.
  ASSERT_EQ(bad["fields"].size(), 2u);
  EXPECT_EQ(bad["fields"][0]["field"], "color");
  EXPECT_EQ(bad["fields"][1]["message"], "must be 1-10, got 11");
  // Nothing reached the display.
  EXPECT_EQ(displayOf(sim)["brightness"], 0);

  // Adding and removing displays.
  auto r = svc.Do("POST", "/displays", R"({"ip":"127.0.0.5","port":0})");
  // Port 0 counts as not given and becomes the Modbus default.
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.Parsed()["port"], 502);
  EXPECT_EQ(svc.Do("POST", "/displays", R"({"ip":"127.0.0.5"})").status, 409);
  EXPECT_EQ(svc.Do("POST", "/displays", R"({"ip":"nope"})").Parsed()["error"],
            "invalid IP address");
  EXPECT_EQ(svc.Do("DELETE", "/displays/127.0.0.5").status, 200);
  EXPECT_EQ(svc.Do("DELETE", "/displays/127.0.0.5").status, 404);
  EXPECT_NE(testsupport::ReadFile(svc.ConfigPath()).find(std::to_string(sim.ModbusPort())),
            std::string::npos);

  // Debug write needs confirmation.
  auto w = svc.Do("PUT", "/debug/displays/127.0.0.1/registers/60000", R"({"value":5})");
  EXPECT_EQ(w.status, 422);
  EXPECT_EQ(w.Parsed()["warning"], "this will write directly to the display hardware register");
  EXPECT_EQ(displayOf(sim)["brightness"], 0);
  // Register 60000 is the brightness, so the raw write shows up as 4 in the display's state.
  w = svc.Do("PUT", "/debug/displays/127.0.0.1/registers/60000", R"({"value":4,"confirm":true})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(displayOf(sim)["brightness"], 4);
}

TEST_F(PaneldTest, OfflineDisplayAnswers504AndKeepsTheDesiredState) {
  // A port with no listener stands for a display that is switched off; the short apply time-out
  // keeps the wait for the 504 brief.
  const int closed = testsupport::FreePort();
  Service svc(URL(), {.displays = {{"127.0.0.1", closed}}, .apply_timeout = 1});
  auto r = svc.Do("PUT", "/displays/127.0.0.1/state", stateBody("ABC"));
  ASSERT_EQ(r.status, 504) << r.body;
  Json b = r.Parsed();
  EXPECT_EQ(b["error"], "timeout: display may be offline, desired state saved");
  EXPECT_EQ(b["desired"]["text_top"], "ABC");
  EXPECT_GE(b["desired"]["generation"].get<int64_t>(), 1);
  // Nothing was ever written, so there is no applied state, while the desired one stays stored for
  // later.
  EXPECT_TRUE(b["applied"].is_null());
}

// Two requests racing for one display: whatever order their desired states
// reach Redis in, the newest is kept, every request is answered with an
// applied state at least as new as its own, and the display shows the newest.
TEST_F(PaneldTest, RacingRequestsForOneDisplayAllSucceedAndTheNewestWins) {
  Sim sim;
  Service svc(URL(), {.displays = {{"127.0.0.1", sim.ModbusPort()}}});
  constexpr int kRequests = 8;
  // Sized before the threads start, so each writes its own element without a lock and the vector
  // never moves under them.
  std::vector<HttpAnswer> answers(kRequests);
  {
    // The threads join when this block ends, so the answers are complete before they are read
    // below.
    std::vector<std::jthread> ts;
    for (int i = 0; i < kRequests; ++i)
      ts.emplace_back([&, i] {
        answers[i] = svc.Do("PUT", "/displays/127.0.0.1/state", stateBody("T" + std::to_string(i)));
      });
  }
  int64_t newest = 0;
  for (const auto& a : answers) {
    ASSERT_EQ(a.status, 200) << a.body;
    // A request overtaken by a newer one is answered with the newer applied state, so several
    // answers may carry the same generation. The highest must be the one kept as desired.
    newest = std::max(newest, a.Parsed()["applied"]["generation"].get<int64_t>());
  }
  Json list = svc.GetJson("/displays");
  EXPECT_EQ(list[0]["desired"]["generation"], newest);
  EXPECT_TRUE(WaitFor([&] { return svc.GetJson("/displays")[0]["synced"].get<bool>(); }));
  // Which text wins depends on the race, so the display is compared with the applied state and not
  // with a fixed value.
  EXPECT_EQ(displayOf(sim)["text_top"], svc.GetJson("/displays")[0]["applied"]["text_top"]);
}

// Displays that do not answer (frozen, so every request waits for its
// time-out) must not hold up a healthy one: with a single sequential writer
// the healthy display's request would wait behind several multi-second
// write attempts and run into the apply time-out.
TEST_F(PaneldTest, DeadDisplaysDoNotStallAHealthyOne) {
  Sim healthy;
  std::vector<std::unique_ptr<Sim>> frozen;
  Settings s{.displays = {}, .apply_timeout = 6, .reconcile_interval = 1};
  for (int i = 0; i < 3; ++i) {
    frozen.push_back(std::make_unique<Sim>());
    s.displays.emplace_back("127.0.0." + std::to_string(i + 2), frozen.back()->ModbusPort());
  }
  // Listed last, so a writer going through the displays one by one would come to it after the
  // others.
  s.displays.emplace_back("127.0.0.1", healthy.ModbusPort());
  Service svc(URL(), s);
  for (auto& f : frozen) f->Proc().Signal(SIGSTOP);

  // Requests for the frozen displays keep the writer busy with them.
  std::vector<std::jthread> pending;
  for (int i = 0; i < 3; ++i)
    pending.emplace_back([&, i] {
      svc.Do("PUT", "/displays/127.0.0." + std::to_string(i + 2) + "/state", stateBody("X"));
    });
  // The writer is busy once each frozen display's write has begun.
  ASSERT_TRUE(WaitFor([&] {
    // One copy of the output serves all three checks in a poll.
    const std::string out = svc.Proc().Output();
    for (int i = 0; i < 3; ++i)
      if (!LogHas(out, "reconciling display", "127.0.0." + std::to_string(i + 2))) return false;
    return true;
  })) << svc.Proc().Output();
  // Each round must succeed within its own apply time-out while the other writes are still
  // pending; the last leaves OK2 on the display.
  for (int round = 0; round < 3; ++round) {
    auto r = svc.Do("PUT", "/displays/127.0.0.1/state", stateBody("OK" + std::to_string(round)));
    EXPECT_EQ(r.status, 200) << r.body;
  }
  EXPECT_EQ(displayOf(healthy)["text_top"], "OK2");

  // The group route answers per display.
  auto g = svc.Do("PUT", "/displays/state", stateBody("ALL"));
  // The group answer is 200 even though some displays timed out; success or failure is told per
  // entry.
  ASSERT_EQ(g.status, 200) << g.body;
  for (const auto& r : g.Parsed()) {
    if (r["ip"] == "127.0.0.1")
      EXPECT_TRUE(r["synced"].get<bool>()) << g.body;
    else
      EXPECT_EQ(r["error"], "apply timeout") << g.body;
  }
  // Destroying the threads joins them, so the pending requests have been answered before the
  // simulators go on.
  pending.clear();
  for (auto& f : frozen) f->Proc().Signal(SIGCONT);
}

TEST_F(PaneldTest, AutoClearBlanksTheDisplayAfterItsTime) {
  Sim sim;
  Service svc(URL(), {.displays = {{"127.0.0.1", sim.ModbusPort()}}});
  auto r =
      svc.Do("PUT", "/displays/127.0.0.1/state", stateBody("BYE", R"(,"auto_clear_seconds":1)"));
  ASSERT_EQ(r.status, 200) << r.body;
  // Kept from the first answer, to show below that the blanking is a state of its own with a
  // higher generation and not a change to the old one.
  const int64_t gen = r.Parsed()["applied"]["generation"];
  ASSERT_TRUE(WaitFor([&] {
    // Both conditions look at one answer, so they cannot mix two moments.
    Json d = svc.GetJson("/displays")[0];
    return d["synced"].get<bool>() && d["applied"]["on"] == false;
  }));
  EXPECT_GT(svc.GetJson("/displays")[0]["applied"]["generation"].get<int64_t>(), gen);
  EXPECT_EQ(displayOf(sim)["text_top"], "");
}

TEST_F(PaneldTest, ImportReadsTheFormFile) {
  Service svc(URL(), {});
  const std::string csv = "ip,port\n127.0.0.21,1502\n127.0.0.22\n# note\nnot-an-ip\n127.0.0.21\n";
  // The part must be named "file", and an empty line has to separate its headers from the data.
  const std::string body =
      "--XYZ\r\nContent-Disposition: form-data; name=\"file\"; "
      "filename=\"d.csv\"\r\nContent-Type: text/csv\r\n\r\n" +
      csv + "\r\n--XYZ--\r\n";
  auto r = svc.Do("POST", "/displays/import", body, "multipart/form-data; boundary=XYZ");
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.Parsed();
  EXPECT_EQ(j["added"], Json::parse(R"(["127.0.0.21","127.0.0.22"])"));
  EXPECT_EQ(j["skipped"], Json::parse(R"(["127.0.0.21"])"));
  EXPECT_EQ(j["errors"], Json::parse(R"(["line 4: invalid IP 'not-an-ip'"])"));
  EXPECT_EQ(svc.Do("POST", "/displays/import", "x", "text/plain").Parsed()["error"],
            "missing or invalid file field");
  EXPECT_EQ(svc.GetJson("/displays").size(), 2u);
}

TEST_F(PaneldTest, MonitorReportsSlowOfflineAndBackOnline) {
  // The delay makes the display answer, but slowly enough for the monitor to report it.
  Sim slow({"-delay", "400"});
  Sim flaky({}, "127.0.0.2");
  Service svc(URL(),
              {.displays = {{"127.0.0.1", slow.ModbusPort()}, {"127.0.0.2", flaky.ModbusPort()}},
               .ping_interval = 1});
  auto& redis = testsupport::SharedRedis();
  // Each stream entry is an id and a flat list of names and values, hence the step of two. The
  // count comes back as a Redis integer such as ":1", whose colon is cut off; a reply too short
  // for that gives -1, and the polls go on.
  auto events = [&](const std::string& kind) {
    // XRANGE through the test's own connection: count entries of one kind.
    auto reply = redis.Command(
        "EVAL \"local n=0 for _,e in ipairs(redis.call('XRANGE',KEYS[1],'-','+')) do for "
        "i=1,#e[2],2 do if e[2][i]=='event' and e[2][i+1]==ARGV[1] then n=n+1 end end end return "
        "n\" 1 displays_fails " +
        kind);
    return reply.size() > 1 ? std::stoi(reply.substr(1)) : -1;
  };
  ASSERT_TRUE(WaitFor([&] { return events("display_slow_response") >= 1; }));
  // The display has to be seen online first, so that freezing it is a change the monitor can
  // report.
  ASSERT_TRUE(WaitFor([&] { return svc.GetJson("/displays")[1]["online"].get<bool>(); }));
  flaky.Proc().Signal(SIGSTOP);
  ASSERT_TRUE(WaitFor([&] { return events("display_unreachable") == 1; }));
  ASSERT_TRUE(WaitFor([&] { return !svc.GetJson("/displays")[1]["online"].get<bool>(); }));
  // No round-trip time is left over from before the display went silent.
  EXPECT_TRUE(svc.GetJson("/displays")[1]["ping_ms"].is_null());
  flaky.Proc().Signal(SIGCONT);
  ASSERT_TRUE(WaitFor([&] { return svc.GetJson("/displays")[1]["online"].get<bool>(); }));
  // Still one: the event marks the change to offline, not each failed probe, and coming back adds
  // none of this kind.
  EXPECT_EQ(events("display_unreachable"), 1);
  Json dash = svc.GetJson("/dashboard");
  EXPECT_EQ(dash["total_displays"], 2);
  auto health = svc.Do("GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_NE(svc.Do("GET", "/metrics").body.find("display_online{ip=\"127.0.0.2\"} 1"),
            std::string::npos);
}

// A browser tab that stops reading must neither hold up the other clients nor
// the shutdown.
TEST_F(PaneldTest, HubKeepsServingWhenAClientStopsReading) {
  Sim sim;
  Service svc(URL(), {.displays = {{"127.0.0.1", sim.ModbusPort()}}});
  testsupport::WsClient stalled, live;
  // With automatic reading off, this client leaves its frames in the socket until the sending side
  // can pass on no more.
  ASSERT_TRUE(stalled.Connect(svc.Port(), "/ws/status", {.auto_read = false, .headers = {}}));
  ASSERT_TRUE(live.Connect(svc.Port(), "/ws/status"));
  // The first frame arrives without any change having been made: it is the full list of displays.
  auto first = live.Receive(std::chrono::seconds(30));
  ASSERT_TRUE(first);
  Json snap = Json::parse(*first);
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0]["ip"], "127.0.0.1");

  // Many changes: far more frames than the stalled client may queue.
  for (int i = 0; i < 400; ++i)
    testsupport::SharedRedis().Command("PUBLISH display:sync 127.0.0.1");
  // Sent after the flood, so its frame reaches the live client only if the hub got through the
  // earlier notices.
  auto r = svc.Do("PUT", "/displays/127.0.0.1/state", stateBody("LIVE"));
  ASSERT_EQ(r.status, 200) << r.body;
  bool seen = false;
  // Frames from the flood come first and are passed over. The loop ends at the wanted state or
  // when no frame comes within the limit.
  while (auto m = live.Receive(std::chrono::seconds(30))) {
    Json j = Json::parse(*m);
    if (j[0]["synced"].get<bool>() && j[0]["applied"]["text_top"] == "LIVE") {
      seen = true;
      break;
    }
  }
  EXPECT_TRUE(seen);
  // The stalled client is still connected here, so the exit must not wait for it to read.
  svc.Proc().Signal(SIGTERM);
  EXPECT_EQ(svc.Proc().Wait(std::chrono::seconds(30)), 0) << svc.Proc().Output();
  EXPECT_TRUE(live.WaitClosed(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace paneld::testing
