// slotd under conditions it must survive: a bad log location, Redis leaving
// and returning while it runs, requests that are cut short or too large, and
// the command line asking for help.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "slotd/tests/bus_testing.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/support.hpp"

using testsupport::Process;
using testsupport::RawConn;
using testsupport::TempDir;
using testsupport::WriteFile;
using namespace std::chrono_literals;

namespace {

class SlotdResilience : public ::testing::Test {
 protected:
  // Start runs slotd on a free port with the given document and waits for
  // its port.
  std::unique_ptr<Process> Start(const std::string& config) {
    WriteFile(dir_.File("config.json"), config);
    port_ = testsupport::FreePort();
    auto p = std::make_unique<Process>(
        testsupport::BinaryPath("slotd"),
        std::vector<std::string>{"-host", "127.0.0.1", "-port", std::to_string(port_)},
        std::map<std::string, std::string>{{"APP_CONFIG", dir_.File("config.json")},
                                           {"REDIS_URL", redis_.URL()},
                                           {"TELEMETRY_STATE_FILE", dir_.File("telemetry.json")}});
    EXPECT_TRUE(testsupport::WaitForPort(port_, 30s)) << p->Output();
    return p;
  }

  std::optional<testsupport::RawResponse> Get(const std::string& path) {
    return testsupport::Fetch(port_, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }

  void ExpectCleanStop(Process& p) {
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(30s), 0) << p.Output();
    EXPECT_NE(p.Output().find("msg=\"shutdown complete\""), std::string::npos) << p.Output();
  }

  TempDir dir_;
  testsupport::RedisServer redis_;
  int port_ = 0;
};

}  // namespace

TEST_F(SlotdResilience, HelpPrintsTheFlagsAndExitsWithZero) {
  Process p(testsupport::BinaryPath("slotd"), {"-h"});
  EXPECT_EQ(p.Wait(30s), 0) << p.Output();
  for (const char* text :
       {"Usage of slotd", "API listen host (default: 0.0.0.0)", "API listen port (default: 8000)",
        "Path to config file (same as APP_CONFIG)"})
    EXPECT_NE(p.Output().find(text), std::string::npos) << text << "\n" << p.Output();
}

TEST_F(SlotdResilience, LogFileLocations) {
  WriteFile(dir_.File("plain"), "a file where a directory should be");
  struct Case {
    std::string log_file;
    bool usable;
  };
  for (const auto& c : std::vector<Case>{{dir_.File("logs/new/slotd.log"), true},
                                         {dir_.File("plain/slotd.log"), false}}) {
    SCOPED_TRACE(c.log_file);
    auto p = Start(R"({"log_file": ")" + c.log_file + R"("})");
    auto ping = Get("/_ping");
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->body, "pong");
    ExpectCleanStop(*p);
    std::string out = p->Output();
    // Standard output gets every line in both cases.
    EXPECT_NE(out.find("msg=\"starting slotd\""), std::string::npos) << out;
    if (c.usable) {
      std::string file = testsupport::ReadFile(c.log_file);
      EXPECT_NE(file.find("msg=\"starting slotd\""), std::string::npos) << file;
      EXPECT_NE(file.find("msg=\"shutdown complete\""), std::string::npos) << file;
      EXPECT_EQ(out.find("failed to open log file"), std::string::npos) << out;
    } else {
      EXPECT_NE(
          out.find(" ERROR failed to open log file, using stdout only path=" + c.log_file +
                   " error=\"create log dir: mkdir " + dir_.File("plain") + ": Not a directory\""),
          std::string::npos)
          << out;
      EXPECT_FALSE(std::filesystem::exists(c.log_file));
    }
  }
}

TEST_F(SlotdResilience, RedisLeavingAndReturningDoesNotStopTheService) {
  // A controller nobody answers for: the monitor writes its status to Redis
  // every second.
  const int closed = testsupport::FreePort();
  auto p = Start(R"({"monitor_interval_sec": 1, "controllers": [{"ip": "127.0.0.1", "port": )" +
                 std::to_string(closed) + R"(, "ids": [1]}]})");
  redis_.Stop();
  // The background loops run into the missing Redis; none of them may end
  // the service.
  ASSERT_TRUE(slotd::testkit::WaitUntil(
      [&] { return p->Output().find("msg=\"monitor pipeline failed\"") != std::string::npos; },
      60s))
      << p->Output();
  ASSERT_TRUE(p->Running()) << p->Output();
  auto ping = Get("/_ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
  redis_.Start();
  auto metrics = Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("ptl_controllers_total 1"), std::string::npos) << metrics->body;
  EXPECT_TRUE(p->Running());
  ExpectCleanStop(*p);
}

// A preset that could not be deleted is an error the caller sees; deleting
// one that does not exist is not.
TEST_F(SlotdResilience, PresetDeleteReportsARedisFailure) {
  auto p = Start("{}");
  auto call = [&](const std::string& method, const std::string& path, const std::string& body) {
    return testsupport::Fetch(port_,
                              method + " " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body,
                              30s);
  };
  auto created = call("PUT", "/scenarios/presets/kept", R"({"name":"kept","mode":"fire"})");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 200) << created->body;

  redis_.Stop();
  auto failed = call("DELETE", "/scenarios/presets/kept", "");
  ASSERT_TRUE(failed);
  EXPECT_GE(failed->status, 500) << failed->body;
  EXPECT_LT(failed->status, 600) << failed->body;
  EXPECT_EQ(failed->body.find("deleted"), std::string::npos) << failed->body;

  // The restarted server starts empty: the preset is made again.
  redis_.Start();
  created = call("PUT", "/scenarios/presets/kept", R"({"name":"kept","mode":"fire"})");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 200) << created->body;
  for (const char* id : {"kept", "never-existed"}) {
    auto ok = call("DELETE", std::string("/scenarios/presets/") + id, "");
    ASSERT_TRUE(ok) << id;
    EXPECT_EQ(ok->status, 200) << id << ": " << ok->body;
    EXPECT_EQ(ok->body.rfind(R"({"status":"deleted"})", 0), 0u) << id << ": " << ok->body;
  }
  EXPECT_EQ(redis_.Command("EXISTS ptl:scenarios:presets:kept"), ":0");
  ExpectCleanStop(*p);
}

TEST_F(SlotdResilience, CutShortAndOversizedRequests) {
  auto p = Start("{}");

  // A body larger than the server accepts is refused; the server goes on.
  RawConn big;
  ASSERT_TRUE(big.Connect(port_));
  ASSERT_TRUE(big.Send(
      "POST /_ping HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(64 * 1024 * 1024) +
      "\r\n\r\n" + std::string(64 * 1024, 'x')));
  auto refused = big.ReadResponse(30s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);

  // A body that stops half-way, once from a client that goes away and once
  // from one that stays silent; neither reaches a handler or blocks others.
  RawConn gone, stalled;
  ASSERT_TRUE(gone.Connect(port_));
  ASSERT_TRUE(gone.Send("POST /_ping HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"));
  gone.Close();
  ASSERT_TRUE(stalled.Connect(port_));
  ASSERT_TRUE(stalled.Send("POST /_ping HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"));
  auto ping = Get("/_ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->body, "pong");

  // The silent client does not hold up the stop (no read limits here: the
  // shutdown deadline ends it).
  ExpectCleanStop(*p);
}

TEST_F(SlotdResilience, BrokenTelemetryStateOnlyDisablesReporting) {
  WriteFile(dir_.File("telemetry.json"), "{\"install_id\": ");
  auto p = Start("{}");
  auto ping = Get("/_ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->body, "pong");
  ExpectCleanStop(*p);
  EXPECT_NE(p->Output().find("level=WARN msg=\"telemetry disabled\" error=\"telemetry: parse "
                             "state: "),
            std::string::npos)
      << p->Output();
  EXPECT_EQ(testsupport::ReadFile(dir_.File("telemetry.json")), "{\"install_id\": ");
}

TEST_F(SlotdResilience, CorsAndRequestMetricsOnTheServiceRouter) {
  auto p = Start("{}");
  auto pre = testsupport::Fetch(port_,
                                "OPTIONS /_ping HTTP/1.1\r\nHost: x\r\nOrigin: http://o\r\n"
                                "Access-Control-Request-Method: GET\r\n\r\n");
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 204);
  EXPECT_EQ(pre->body, "");
  // Credentials are allowed, so the caller's origin is named, never "*".
  EXPECT_EQ(pre->Header("access-control-allow-origin"), "http://o");
  EXPECT_EQ(pre->Header("access-control-allow-methods"), "GET, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(pre->Header("access-control-allow-headers"), "");
  EXPECT_EQ(pre->Header("access-control-allow-credentials"), "true");
  EXPECT_EQ(pre->Header("vary"), "Origin");

  // A path outside the group: the router's answer, no CORS, not counted.
  auto nowhere = testsupport::Fetch(port_, "OPTIONS /nowhere HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(nowhere);
  EXPECT_EQ(nowhere->status, 404);
  EXPECT_EQ(nowhere->Header("access-control-allow-origin"), "");
  ASSERT_TRUE(Get("/nowhere"));

  ASSERT_TRUE(Get("/_ping"));
  ASSERT_TRUE(Get("/_ping"));
  ASSERT_TRUE(Get("/openapi.yaml"));
  auto metrics = Get("/metrics");
  ASSERT_TRUE(metrics);
  const std::string& text = metrics->body;
  EXPECT_NE(text.find("# HELP api_requests_total Total number of API requests\n"),
            std::string::npos);
  EXPECT_NE(text.find("api_requests_total{method=\"GET\",path=\"/_ping\",status=\"200\"} 2\n"),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find("api_requests_total{method=\"GET\",path=\"/openapi.yaml\",status=\"200\"} 1\n"),
      std::string::npos)
      << text;
  EXPECT_EQ(text.find("method=\"OPTIONS\""), std::string::npos) << text;
  EXPECT_EQ(text.find("/nowhere"), std::string::npos) << text;
  // The metric definitions and the usual process metrics are there.
  for (const char* line :
       {"# HELP ptl_controllers_total Total number of configured controllers\n",
        "# TYPE ptl_controllers_total gauge\n", "# TYPE process_start_time_seconds gauge\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  ExpectCleanStop(*p);
}
