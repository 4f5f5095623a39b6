// The board's HTTP interface, spoken to over loopback as a relay client and
// the page would.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <regex>
#include <thread>

#include "switchsim/tests/board.hpp"

namespace switchsim::testing {
namespace {

using platform::json::Json;

// Follows one output on and off again, checking after each request that state and log agree.
TEST(SwitchInterface, SwitchesOnAndLogs) {
  Board b;
  auto r = b.Switch(0, true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "OK");

  Json st = b.State();
  EXPECT_EQ(st["outputs"]["0"], true);
  EXPECT_EQ(st["outputs"]["1"], false);
  EXPECT_EQ(st["port"], b.Port());

  Json log = b.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["output"], 0);
  EXPECT_EQ(log[0]["action"], "on");
  // The client's port differs from run to run, so only the address and the colon are compared.
  EXPECT_TRUE(log[0]["ip"].get<std::string>().starts_with("127.0.0.1:")) << log[0]["ip"];
  const std::regex rfc3339(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)$)");
  EXPECT_TRUE(std::regex_match(log[0]["time"].get<std::string>(), rfc3339)) << log[0]["time"];
  // The keys are gathered in iteration order, so this checks the order of the members as well as
  // their names. An added, renamed or moved member fails here.
  std::vector<std::string> keys;
  for (auto it = log[0].begin(); it != log[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "output", "action", "ip"}));

  r = b.Switch(0, false);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(b.State()["outputs"]["0"], false);
  log = b.Log();
  ASSERT_EQ(log.size(), 2u);
  // Index 0 now holds the second request, because the log lists the newest entry first.
  EXPECT_EQ(log[0]["action"], "off");
}

// Every refused request leaves the outputs and the log as they were.
TEST(SwitchInterface, RefusalsChangeNothing) {
  // One board serves all the cases, so the checks after the loop cover every refusal at once.
  Board b;
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::optional<std::pair<std::string, std::string>> auth;
    int status;
    std::string body;
  };
  // Twenty digits, more than a 64-bit integer can hold. The path still has the right form, so it
  // is answered like an output that does not exist (500) and not like an unknown path (404).
  const std::string huge = "/protect/rb99999999999999999999n.cgi";
  // The statuses show the order of the checks. Missing or wrong credentials give 401 even for a
  // path that does not exist; with good ones, a path of the wrong form gives 404, and a
  // well-formed path naming an absent output gives 500. With the default 8 outputs the last index
  // is 7, so rb8n is the first one refused.
  const Case cases[] = {
      {"no credentials", "GET", "/protect/rb0n.cgi", std::nullopt, 401, "Unauthorized\n"},
      {"wrong password", "GET", "/protect/rb0n.cgi", Creds("admin", "x"), 401, "Unauthorized\n"},
      {"wrong user", "GET", "/protect/rb0n.cgi", Creds("root", "gravo"), 401, "Unauthorized\n"},
      {"password prefix", "GET", "/protect/rb0n.cgi", Creds("admin", "grav"), 401,
       "Unauthorized\n"},
      {"credentials before path", "GET", "/protect/nothing", std::nullopt, 401, "Unauthorized\n"},
      {"bad letter", "GET", "/protect/rb1x.cgi", Creds(), 404, "Not Found\n"},
      {"negative", "GET", "/protect/rb-1n.cgi", Creds(), 404, "Not Found\n"},
      {"no digits", "GET", "/protect/rbn.cgi", Creds(), 404, "Not Found\n"},
      {"other file", "GET", "/protect/index.html", Creds(), 404, "Not Found\n"},
      {"past the last output", "GET", "/protect/rb8n.cgi", Creds(), 500, "Internal Server Error\n"},
      {"too large for an integer", "GET", huge, Creds(), 500, "Internal Server Error\n"},
      {"wrong method", "POST", "/protect/rb0n.cgi", Creds(), 405, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = b.Request(c.method, c.path, {}, c.auth);
    EXPECT_EQ(r.status, c.status);
    // An empty body in the table means it is not compared, as in the 405 case.
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    // The challenge header belongs to 401 alone; it must be absent from the 404, 500 and 405
    // answers.
    if (c.status == 401) {
      EXPECT_EQ(r.headers.Get("WWW-Authenticate"), "Basic realm=\"relay\"");
    } else {
      EXPECT_FALSE(r.headers.Has("WWW-Authenticate"));
    }
  }
  Json st = b.State();
  for (auto& [k, v] : st["outputs"].items()) EXPECT_EQ(v, false) << k;
  EXPECT_EQ(b.Log(), Json::array());
}

// Twelve outputs make index 11 valid. It is switched on as "11" and off as "0011", and the log
// then reports the plain number 11, so the digits are read as decimal whatever zeros precede them.
TEST(SwitchInterface, LeadingZerosNameTheSameOutput) {
  Board b({"-outputs", "12"});
  EXPECT_EQ(b.Switch(11, true).status, 200);
  EXPECT_EQ(b.Request("GET", "/protect/rb0011f.cgi", {}, Creds()).status, 200);
  EXPECT_EQ(b.State()["outputs"]["11"], false);
  EXPECT_EQ(b.Log()[0]["output"], 11);
}

// The first call uses the helper's default credentials, which must stop working once the flags
// replace them.
TEST(SwitchInterface, CommandLineCredentials) {
  Board b({"-user", "op", "-pass", "s3cret"});
  EXPECT_EQ(b.Switch(1, true).status, 401);
  EXPECT_EQ(b.Switch(1, true, "op", "s3cret").status, 200);
}

TEST(SwitchInterface, ErrorRateOneFailsEverySwitch) {
  Board b({"-error-rate", "100"});
  // The flag takes a percentage but the API reports a fraction, so 100 on the command line reads
  // back as 1.0.
  EXPECT_DOUBLE_EQ(b.GetJson("/api/settings")["error_rate"].get<double>(), 1.0);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(b.Switch(i % 8, true).status, 500);
  // A switch that fails by injected error leaves no log entry, just like a refused one.
  EXPECT_EQ(b.Log(), Json::array());
  // The fault injection concerns switching only.
  EXPECT_EQ(b.Get("/").status, 200);
}

TEST(SwitchInterface, DelayDoesNotHoldUpOtherRequests) {
  // A delay no loaded machine outlasts: the API must answer while the switch
  // still waits, whatever the scheduling.
  Board b;
  // The posted object names no credentials, so they fall back to admin and gravo, which is what
  // SendSwitch sends.
  ASSERT_EQ(b.PostSettings(R"({"num_outputs":8,"delay_ms":60000})").status, 200);
  auto slow = b.SendSwitch(2, true);
  // State and log are fetched while the switch is pending; the zero timeout below then confirms
  // that no answer had arrived by the time both were read.
  Json st = b.State();
  Json log = b.Log();
  EXPECT_FALSE(slow->ReadResponse(std::chrono::milliseconds(0)))
      << "the delayed switch answered before the API did";
  // The wait comes before the change: a pending switch shows neither in the state nor in the log.
  EXPECT_EQ(st["outputs"]["2"], false);
  EXPECT_EQ(log, Json::array());
}

TEST(SwitchInterface, SwitchAnswersNoSoonerThanItsDelay) {
  Board b;
  ASSERT_EQ(b.PostSettings(R"({"num_outputs":8,"delay_ms":400})").status, 200);
  // The clock starts before the request is sent, so connection time can only lengthen the measured
  // span. That keeps the lower bound valid on a slow machine; no upper bound is checked apart from
  // the read timeout.
  const auto start = std::chrono::steady_clock::now();
  auto slow = b.SendSwitch(2, true);
  auto res = slow->ReadResponse(std::chrono::seconds(20));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
  EXPECT_EQ(b.State()["outputs"]["2"], true);
}

TEST(SwitchInterface, LogKeepsNewest200NewestFirst) {
  Board b;
  // Outputs go round in eights and the action flips with each round: requests 0 to 7 switch on, 8
  // to 15 switch off, and so on. Each request therefore changes its output, and neighbouring log
  // entries can be told apart.
  for (int i = 0; i < 250; ++i) ASSERT_EQ(b.Switch(i % 8, (i / 8) % 2 == 0).status, 200) << i;
  Json log = b.Log();
  ASSERT_EQ(log.size(), 200u);
  for (size_t k = 0; k < log.size(); ++k) {
    // Entry k is request 249 - k, so k = 0 is request 249 (output 1, round 31, "off") and k = 199
    // is request 50. The first 50 requests have dropped out.
    int req = 249 - static_cast<int>(k);
    ASSERT_EQ(log[k]["output"], req % 8) << k;
    ASSERT_EQ(log[k]["action"], (req / 8) % 2 == 0 ? "on" : "off") << k;
  }
  // Times never go backwards from oldest to newest.
  for (size_t k = 1; k < log.size(); ++k) {
    // The first 19 characters are the date and time down to the second. They have a fixed width,
    // so comparing them as strings compares them in time; the fraction is cut off because its
    // length may vary.
    EXPECT_GE(log[k - 1]["time"].get<std::string>().substr(0, 19),
              log[k]["time"].get<std::string>().substr(0, 19));
  }
}

// Each POST replaces the whole settings object instead of merging into it. The second case sets
// the user to "u", and the third, which names no user, gets "admin" back.
TEST(Api, SettingsClampingAndDefaults) {
  Board b;
  struct Case {
    const char* body;
    const char* want;
  };
  const Case cases[] = {
      {R"({"delay_ms":100})",
       R"({"num_outputs":1,"auth_user":"admin","auth_pass":"gravo","delay_ms":100,"error_rate":0})"},
      {R"({"num_outputs":1000,"error_rate":5,"auth_user":"u","auth_pass":"p"})",
       R"({"num_outputs":64,"auth_user":"u","auth_pass":"p","delay_ms":0,"error_rate":1})"},
      {R"({"num_outputs":-3,"error_rate":-0.5,"delay_ms":-20})",
       R"({"num_outputs":1,"auth_user":"admin","auth_pass":"gravo","delay_ms":-20,"error_rate":0})"},
      {R"({"NUM_OUTPUTS":12,"Error_Rate":0.25,"extra":true})",
       R"({"num_outputs":12,"auth_user":"admin","auth_pass":"gravo","delay_ms":0,"error_rate":0.25})"},
      // null is all-zero settings, clamped and defaulted like an empty object.
      {"null",
       R"({"num_outputs":1,"auth_user":"admin","auth_pass":"gravo","delay_ms":0,"error_rate":0})"},
      {R"({"num_outputs":8,"auth_user":"<a&b>","auth_pass":"gravo"})",
       R"({"num_outputs":8,"auth_user":"\u003ca\u0026b\u003e","auth_pass":"gravo","delay_ms":0,"error_rate":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = b.PostSettings(c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    // Compared as text, so member order, number format and the closing newline are all part of
    // what is checked. The GET that follows must return the same bytes.
    EXPECT_EQ(r.body, std::string(c.want) + "\n");
    EXPECT_EQ(b.Get("/api/settings").body, std::string(c.want) + "\n");
    // The number of outputs follows the clamped value, not the one that was posted.
    EXPECT_EQ(b.State()["outputs"].size(), platform::json::Parse(c.want)->at("num_outputs"));
  }
}

TEST(Api, BadSettingsAreRefusedAndChangeNothing) {
  Board b;
  const std::string before = b.Get("/api/settings").body;
  ASSERT_EQ(
      before,
      R"({"num_outputs":8,"auth_user":"admin","auth_pass":"gravo","delay_ms":0,"error_rate":0})"
      "\n");
  // Some of these are broken JSON, others valid JSON of the wrong type. An integer field refuses
  // 1e9 although its value is whole, and text after a complete object spoils the request.
  for (const char* body :
       {"{", "[]", "\"x\"", R"({"num_outputs":"8"})", R"({"num_outputs":2.5})",
        R"({"delay_ms":1e9})", R"({"error_rate":"0.5"})", R"({"auth_user":1})", "{} trailing"}) {
    SCOPED_TRACE(body);
    auto r = b.PostSettings(body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"error\":\"invalid json\"}\n");
  }
  // A POST with no body is an error, unlike "null" or "{}", which decode to default settings.
  auto empty = b.Request("POST", "/api/settings");
  EXPECT_EQ(empty.status, 400);

  // Far larger than any settings object: refused before it is decoded.
  std::string big = R"({"auth_user":")" + std::string(200 * 1024, 'a') + R"("})";
  // The oversized body is valid JSON, so answering 413 and not 200 shows that the size alone
  // decides.
  auto r = b.PostSettings(big);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "{\"error\":\"request body too large\"}\n");
  // Past what any route reads, the server refuses before holding the body.
  r = b.PostSettings(std::string(2 * 1024 * 1024, ' '));
  EXPECT_EQ(r.status, 413);

  EXPECT_EQ(b.Request("PUT", "/api/settings", "{}").status, 405);
  // The text equals the one taken at the start, so none of the refused requests changed a field.
  EXPECT_EQ(b.Get("/api/settings").body, before);
  EXPECT_EQ(b.State()["outputs"].size(), 8u);
}

TEST(Api, OutputCountChangeKeepsStates) {
  Board b;
  // One output at each end and one in the middle, so a shifted or truncated copy would show up.
  for (int i : {0, 5, 7}) ASSERT_EQ(b.Switch(i, true).status, 200);
  ASSERT_EQ(b.PostSettings(R"({"num_outputs":12})").status, 200);
  Json out = b.State()["outputs"];
  ASSERT_EQ(out.size(), 12u);
  // Outputs 8 to 11 are new and start switched off.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(out[std::to_string(i)], i == 0 || i == 5 || i == 7) << i;
  // Keys come in index order.
  std::vector<std::string> keys;
  for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
  // In text order "9" would come last and "11" would sit before "2"; ending on "11" shows that the
  // keys are ordered as numbers.
  EXPECT_EQ(keys.front(), "0");
  EXPECT_EQ(keys.back(), "11");

  ASSERT_EQ(b.PostSettings(R"({"num_outputs":4})").status, 200);
  out = b.State()["outputs"];
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out["0"], true);
  EXPECT_EQ(out["3"], false);
  // Output 5 was on before the count fell to 4. It is now refused like any index past the end.
  EXPECT_EQ(b.Switch(5, true).status, 500);
}

TEST(Api, ResetSwitchesEverythingOffWithoutLogging) {
  Board b;
  for (int i = 0; i < 8; ++i) ASSERT_EQ(b.Switch(i, true).status, 200);
  auto r = b.Request("POST", "/api/reset");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
  Json outputs = b.State()["outputs"];
  for (auto& [k, v] : outputs.items()) EXPECT_EQ(v, false) << k;
  // The eight entries come from switching on; the reset neither adds to the log nor clears it.
  EXPECT_EQ(b.Log().size(), 8u);
  EXPECT_EQ(b.Get("/api/reset").status, 405);
}

TEST(Api, RootRedirectsBrowsersOnly) {
  Board b;
  // The redirect depends on the Accept header: one listing text/html is sent to the page, while
  // application/json, or the plain Get below, is answered in place.
  auto browser = b.Request("GET", "/", {}, std::nullopt,
                           {{"Accept", "text/html,application/xhtml+xml,*/*;q=0.8"}});
  EXPECT_EQ(browser.status, 302);
  EXPECT_EQ(browser.headers.Get("Location"), "/ui");

  auto probe = b.Get("/");
  EXPECT_EQ(probe.status, 200);
  EXPECT_EQ(probe.body, "switchsim");

  auto json = b.Request("GET", "/", {}, std::nullopt, {{"Accept", "application/json"}});
  EXPECT_EQ(json.status, 200);

  auto page = b.Get("/ui");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>switchsim</title>"), std::string::npos);

  EXPECT_EQ(b.Get("/nothing-here").status, 404);
  EXPECT_EQ(b.Get("/api/nothing").status, 404);
}

TEST(Program, LogsAndStopsCleanly) {
  Board b({"-outputs", "4", "-delay", "0", "-error-rate", "2.5"});
  EXPECT_EQ(b.Get("/").status, 200);
  b.Proc().Signal(SIGTERM);
  // Waiting for the exit first means the closing log line is already written when the output is
  // read.
  EXPECT_EQ(b.Proc().Wait(std::chrono::seconds(15)), 0);
  std::string out = b.Proc().Output();
  // This line shows the flag as typed, 2.5, because it is logged before the division by 100.
  EXPECT_NE(out.find("INFO switchsim port=" + std::to_string(b.Port()) +
                     " outputs=4 delay_ms=0 error_rate=2.5"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("INFO switchsim starting port=" + std::to_string(b.Port()) + " outputs=4"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("INFO shutdown complete"), std::string::npos) << out;
}

TEST(Program, StopLetsADelayedSwitchFinish) {
  Board b({"-delay", "1500"});
  // SendSwitch returns once the board has read the request, so the signal arrives while the delay
  // is running and not before the switch is known.
  auto slow = b.SendSwitch(0, true);
  b.Proc().Signal(SIGTERM);
  auto res = slow->ReadResponse(std::chrono::seconds(20));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(b.Proc().Wait(std::chrono::seconds(15)), 0) << b.Proc().Output();
}

TEST(Program, StopsWhileASwitchRequestWaits) {
  Board b({"-delay", "60000"});
  // The answer does not matter; the request must just not keep the board up.
  auto slow = b.SendSwitch(0, true);
  b.Proc().Signal(SIGINT);
  // Together with the test above this brackets the shutdown: a switch with 1.5 seconds to wait is
  // still answered, but one with 60 seconds must not keep the process alive past 15.
  EXPECT_EQ(b.Proc().Wait(std::chrono::seconds(15)), 0) << b.Proc().Output();
}

TEST(Program, PortInUseExitsWithStatusOne) {
  Board first;
  // Started as a bare process because it is meant to exit; Board expects a program that goes on
  // serving.
  testsupport::Process second(testsupport::BinaryPath("switchsim"),
                              {"-host", "127.0.0.1", "-port", std::to_string(first.Port())});
  EXPECT_EQ(second.Wait(std::chrono::seconds(15)), 1);
  std::string out = second.Output();
  EXPECT_NE(out.find("ERROR server error error=\"server: "), std::string::npos) << out;
}

TEST(Program, PortOutsideTheRangeExitsWithStatusOne) {
  // 4294967296 + 8080 would be 8080 and 4294967296 would be 0 (any free
  // port) if the number were cut down to an int on its way to the listener.
  for (const char* port : {"70000", "-1", "65536", "4294967296", "4294975376"}) {
    SCOPED_TRACE(port);
    // Written as -port=value, which keeps "-1" attached to its flag.
    testsupport::Process p(testsupport::BinaryPath("switchsim"), {std::string("-port=") + port});
    EXPECT_EQ(p.Wait(std::chrono::seconds(15)), 1);
    std::string out = p.Output();
    EXPECT_NE(out.find("ERROR server error error=\"server: listen tcp :" + std::string(port) +
                       ": invalid port\""),
              std::string::npos)
        << out;
  }
}

TEST(Program, HelpAndBadFlags) {
  testsupport::Process help(testsupport::BinaryPath("switchsim"), {"-h"});
  EXPECT_EQ(help.Wait(), 0);
  std::string out = help.Output();
  for (const char* text : {"listen port", "number of relay outputs", "basic auth user",
                           "basic auth pass", "response delay in ms", "error probability 0-100%"}) {
    EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
  }
  testsupport::Process bad(testsupport::BinaryPath("switchsim"), {"-outputs", "many"});
  // Status 2 marks a flag that cannot be parsed, distinct from 1 for a server that cannot run and
  // 0 for help.
  EXPECT_EQ(bad.Wait(), 2);
}

}  // namespace
}  // namespace switchsim::testing
