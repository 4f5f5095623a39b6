/*
 * Starts the built slotd binary as a child process and judges it from outside, by its exit status,
 * log lines, HTTP answers, Redis keys and files. A fixture gives every test its own directory and
 * a base environment pointing into it; configuration, flags and Redis are added per test. Tests of
 * a running service wait for the port first, then send requests, then end the process by a signal
 * or the restart route. The log is searched after the process has ended, so that its last lines
 * are included. Exit status 0 stands for a clean stop, 1 for a failure at startup or of the API
 * server, 2 for a bad command line.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/raw_http.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/support.hpp"

using testsupport::Process;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// RawGet sends one HTTP/1.0 request and returns the whole answer.
std::string RawGet(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  // A failed connection gives an empty answer, so the caller's check for expected text fails
  // instead of the helper.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  // With HTTP/1.0 and no keep-alive the server closes the connection after its answer. The read
  // loop below relies on that, since it collects bytes until end of file and never looks at a
  // length.
  std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  ::close(fd);
  return out;
}

// Returns what follows the first empty line, skipping its four characters, or an empty string when
// the headers never ended.
std::string Body(const std::string& answer) {
  auto p = answer.find("\r\n\r\n");
  return p == std::string::npos ? "" : answer.substr(p + 4);
}

// The directory lives as long as one test, so configuration and state files never carry over to
// the next.
class SlotdE2E : public ::testing::Test {
 protected:
  // Redis is passed through the environment, so the JSON files need not name it. The caller may
  // add or replace entries in the returned map.
  std::map<std::string, std::string> Env(const std::string& redis_url) {
    return {{"APP_CONFIG", dir_.File("config.json")},
            {"REDIS_URL", redis_url},
            {"TELEMETRY_STATE_FILE", dir_.File("state/telemetry.json")}};
  }
  TempDir dir_;
};

}  // namespace

TEST_F(SlotdE2E, StartupFailuresExitWithOne) {
  struct Case {
    std::string config;
    std::string redis_url;
    std::string message;
  };
  // A port that was free a moment ago has no listener, so the connection to it is refused.
  int dead_port = testsupport::FreePort();
  // The cases fail at successive stages: reading the configuration, parsing the Redis URL, twice,
  // and connecting. All must end with status 1, so the message is what tells them apart.
  std::vector<Case> cases = {
      // Logged before the logger is set up: the default form.
      {R"({"api_port": "x"})", "redis://127.0.0.1:1",
       " ERROR failed to load config error=\"config parse: "},
      {"{}", "http://not-redis", "msg=\"invalid redis url\" url=http://not-redis"},
      // The password of a URL stays out of the log.
      {"{}", "redis://:s3cret@127.0.0.1:x", "redis://:***@127.0.0.1:x"},
      {"{}", "redis://127.0.0.1:" + std::to_string(dead_port), "msg=\"redis connection failed\""},
  };
  for (const auto& c : cases) {
    WriteFile(dir_.File("config.json"), c.config);
    Process p(testsupport::BinaryPath("slotd"), {}, Env(c.redis_url));
    EXPECT_EQ(p.Wait(std::chrono::seconds(30)), 1) << p.Output();
    EXPECT_NE(p.Output().find(c.message), std::string::npos) << p.Output();
    // Checked for every case, though only the third URL carries the password.
    EXPECT_EQ(p.Output().find("s3cret"), std::string::npos) << p.Output();
  }
}

// Status 2 sets a bad command line apart from the startup failures that end with 1. No Redis runs
// here, as the flag has to be refused before one is needed.
TEST_F(SlotdE2E, BadFlagExitsWithTwo) {
  Process p(testsupport::BinaryPath("slotd"), {"-no-such-flag"}, Env("redis://127.0.0.1:1"));
  EXPECT_EQ(p.Wait(std::chrono::seconds(30)), 2) << p.Output();
  EXPECT_NE(p.Output().find("flag provided but not defined"), std::string::npos) << p.Output();
}

// The test holds a listening socket on the port that slotd is told to use. Redis is real here,
// because a failed Redis connection would also end with status 1.
TEST_F(SlotdE2E, PortTakenIsAShutdownWithError) {
  testsupport::RedisServer redis;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the zeroed address is 0, so the kernel picks a free one; getsockname then tells
  // which.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);

  WriteFile(dir_.File("config.json"), "{}");
  Process p(testsupport::BinaryPath("slotd"), {"-host", "127.0.0.1", "-port", std::to_string(port)},
            Env(redis.URL()));
  EXPECT_EQ(p.Wait(std::chrono::seconds(30)), 1) << p.Output();
  EXPECT_NE(p.Output().find("msg=\"shutdown with error\" error=\"api server: "), std::string::npos)
      << p.Output();
  ::close(fd);
}

TEST_F(SlotdE2E, ServesAndStopsCleanlyOnSigterm) {
  testsupport::RedisServer redis;
  // Seeds two desired keys and one gen key, which the log must later report as count=2 and
  // count=1, and one actual key that has to survive the cleaning.
  redis.Command("SET ptl:127.0.10.1:1:desired x");
  redis.Command("SET ptl:127.0.10.1:2:desired x");
  redis.Command("SET ptl:127.0.10.1:gen 3");
  redis.Command("SET ptl:127.0.10.1:1:actual keep");
  // Demo mode spares the test a controller at 127.0.10.1. The port 1 given here must lose to the
  // flag, or the wait for the port below would fail.
  WriteFile(dir_.File("config.json"),
            R"({"clean_ptl_on_startup": true, "demo": true, "api_port": 1,
                "controllers": [{"ip": "127.0.10.1", "start_id": 1, "end_id": 2}]})");
  int port = testsupport::FreePort();
  auto env = Env(redis.URL());
  env["TELEMETRY"] = "0";
  env["API_PORT"] = "2";  // the flag beats both the file and the environment
  Process p(testsupport::BinaryPath("slotd"), {"-host", "127.0.0.1", "-port", std::to_string(port)},
            env);
  ASSERT_TRUE(testsupport::WaitForPort(port, std::chrono::seconds(30))) << p.Output();

  std::string ping = RawGet(port, "/_ping");
  EXPECT_TRUE(ping.starts_with("HTTP/1.")) << ping;
  EXPECT_EQ(Body(ping), "pong");
  EXPECT_NE(ping.find("Access-Control-Allow-Origin: *"), std::string::npos) << ping;
  std::string page = RawGet(port, "/");
  EXPECT_NE(page.find("text/html; charset=utf-8"), std::string::npos);
  EXPECT_NE(Body(page).find("<html lang=\"ru\">"), std::string::npos);
  EXPECT_NE(Body(RawGet(port, "/openapi.yaml")).find("openapi: 3.0.3"), std::string::npos);
  std::string metrics = Body(RawGet(port, "/metrics"));
  // The configuration names one controller, so the gauge reads 1.
  EXPECT_NE(metrics.find("ptl_controllers_total 1"), std::string::npos) << metrics;
  // One ping has been sent so far, and it has to be counted under its method, path and status.
  EXPECT_NE(metrics.find("api_requests_total{method=\"GET\",path=\"/_ping\",status=\"200\"} 1"),
            std::string::npos)
      << metrics;

  // Restart counted, state file created although telemetry is off, legacy
  // keys removed and current ones kept.
  EXPECT_EQ(redis.Command("GET ptl:telemetry:restarts"), "$1");
  EXPECT_TRUE(std::filesystem::exists(dir_.File("state/telemetry.json")));
  // Replies are compared in Redis protocol form: ":0" is the integer 0, meaning the key is gone,
  // and ":1" means it exists.
  EXPECT_EQ(redis.Command("EXISTS ptl:127.0.10.1:1:desired"), ":0");
  EXPECT_EQ(redis.Command("EXISTS ptl:127.0.10.1:gen"), ":0");
  EXPECT_EQ(redis.Command("EXISTS ptl:127.0.10.1:1:actual"), ":1");

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(std::chrono::seconds(30)), 0) << p.Output();
  // Read after the process has ended, so the shutdown lines are in it.
  std::string out = p.Output();
  EXPECT_NE(out.find("level=INFO msg=\"starting slotd\" controllers=1 demo=true api=127.0.0.1:" +
                     std::to_string(port)),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("msg=\"redis connected\""), std::string::npos) << out;
  EXPECT_NE(out.find("msg=\"cleaned legacy keys\" pattern=ptl:*:desired count=2"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("msg=\"cleaned legacy keys\" pattern=ptl:*:gen count=1"), std::string::npos)
      << out;
  EXPECT_NE(out.find("msg=\"api server starting\" addr=127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("msg=\"shutdown complete\""), std::string::npos) << out;
}

TEST_F(SlotdE2E, ConfigFlagPutsTheStateFileBesideTheConfig) {
  testsupport::RedisServer redis;
  // Without TELEMETRY_STATE_FILE the state file lands beside the
  // configuration file named by -config.
  int port = testsupport::FreePort();
  // The directory has to exist before the file is written into it.
  std::string cfg = dir_.File("sub/config.json");
  std::filesystem::create_directories(dir_.File("sub"));
  WriteFile(cfg, "{}");
  // Does not use Env(), which would set APP_CONFIG and TELEMETRY_STATE_FILE and so hide the
  // default location under test. The host comes from API_HOST here, where other tests use the
  // flag.
  Process p(testsupport::BinaryPath("slotd"), {"-config", cfg, "-port", std::to_string(port)},
            {{"REDIS_URL", redis.URL()}, {"API_HOST", "127.0.0.1"}});
  ASSERT_TRUE(testsupport::WaitForPort(port, std::chrono::seconds(30))) << p.Output();
  EXPECT_TRUE(std::filesystem::exists(dir_.File("sub/telemetry.json")));
  // SIGINT has to end the service as cleanly as SIGTERM does.
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(std::chrono::seconds(30)), 0) << p.Output();
}

namespace {

TEST_F(SlotdE2E, RestartAnswersThenStopsTheProcessCleanly) {
  testsupport::RedisServer redis;
  WriteFile(dir_.File("config.json"), R"({"telemetry_enabled": false})");
  int port = testsupport::FreePort();
  Process p(testsupport::BinaryPath("slotd"), {"-host", "127.0.0.1", "-port", std::to_string(port)},
            Env(redis.URL()));
  ASSERT_TRUE(testsupport::WaitForPort(port, std::chrono::seconds(30))) << p.Output();
  // The full answer has to arrive although the request makes the process stop, so shutdown must
  // let it finish.
  auto r = testsupport::Fetch(port,
                              "POST /_restart HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
                              "Connection: close\r\n\r\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body,
            "{\"status\":\"restart signal sent to pid " + std::to_string(p.Pid()) + "\"}\n");
  // The test sends no signal itself: the process ends on its own, with the status of a clean stop.
  // Starting it again is left to whatever runs it.
  EXPECT_EQ(p.Wait(std::chrono::seconds(30)), 0) << p.Output();
  EXPECT_NE(p.Output().find("level=WARN msg=\"restart requested\""), std::string::npos);
  EXPECT_NE(p.Output().find("msg=\"shutdown complete\""), std::string::npos);
}

}  // namespace
