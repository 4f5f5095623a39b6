#pragma once
// What the services' access tests share: one token per role, the "access"
// member that configures them, a service process started on it, and the
// checks every service must pass with access control on (each role against
// a route of each class, the WebSocket with and without credentials, the
// back-off, no token in the log). Each service brings its own table of
// routes.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/access_config.hpp"
#include "platform/json.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/support.hpp"
#include "tests/support/ws_client.hpp"

namespace access_testing {

namespace ac = foundation::access;
using platform::json::Json;

inline const std::string kViewer(64, '1');
inline const std::string kOperator(64, '2');
inline const std::string kAdmin(64, '3');
inline const std::string kWrong(64, '9');

// Member: the "access" object with one token per role.
inline Json Member(bool metrics_need_token = false) {
  ac::Settings s;
  s.tokens = {{"desk", ac::Sha256(kViewer), ac::kViewer},
              {"wms", ac::Sha256(kOperator), ac::kOperator},
              {"ops", ac::Sha256(kAdmin), ac::kAdmin}};
  s.metrics_need_token = metrics_need_token;
  return ac::ToJson(s);
}

// Running: a service started on a configuration document, on a free
// loopback port, with the test's Redis.
class Running {
 public:
  Running(const std::string& program, const Json& config, const std::string& redis_url,
          std::map<std::string, std::string> env = {})
      : port_(testsupport::FreePort()) {
    testsupport::WriteFile(dir_.File("config.json"), platform::json::Dump(config));
    env["APP_CONFIG"] = dir_.File("config.json");
    env["REDIS_URL"] = redis_url;
    env["TELEMETRY_STATE_FILE"] = dir_.File("telemetry.json");
    proc_ = std::make_unique<testsupport::Process>(
        testsupport::BinaryPath(program),
        std::vector<std::string>{"-host", "127.0.0.1", "-port", std::to_string(port_)}, env);
    if (!testsupport::WaitForPort(port_, std::chrono::seconds(30)))
      ADD_FAILURE() << program << " did not start:\n" << proc_->Output();
  }
  int Port() const { return port_; }
  std::string Output() const { return proc_->Output(); }
  std::string File(const std::string& name) const { return dir_.File(name); }

  testsupport::RawResponse Call(const std::string& method, const std::string& path,
                                const std::string& token = "", const std::string& body = "") {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
    if (!body.empty()) req += "Content-Type: application/json\r\n";
    req +=
        "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    auto res = testsupport::Fetch(port_, req, std::chrono::seconds(60));
    if (!res) {
      ADD_FAILURE() << "no answer to " << method << " " << path;
      return {};
    }
    return *res;
  }

 private:
  testsupport::TempDir dir_;
  int port_;
  std::unique_ptr<testsupport::Process> proc_;
};

// Passed: any answer of the route itself, so neither refusal.
inline constexpr int kPassed = 0;

struct Case {
  std::string method, path, token, body;
  int status;  // kPassed: not 401, 403 or 429
};

// ExpectCases runs the table; refusals carry the service's error member.
inline void ExpectCases(Running& svc, const std::vector<Case>& cases,
                        const std::string& error_key) {
  for (const auto& c : cases) {
    const std::string who = c.token == kViewer     ? "viewer"
                            : c.token == kOperator ? "operator"
                            : c.token == kAdmin    ? "admin"
                            : c.token.empty()      ? "no token"
                                                   : "unknown token";
    SCOPED_TRACE(c.method + " " + c.path + " as " + who);
    auto res = svc.Call(c.method, c.path, c.token, c.body);
    if (c.status == kPassed) {
      EXPECT_TRUE(res.status != 401 && res.status != 403 && res.status != 429 && res.status != 0)
          << res.status << " " << res.body;
      continue;
    }
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status == 401) {
      EXPECT_EQ(res.Header("www-authenticate"), "Bearer");
    }
    if (c.status == 401 || c.status == 403) {
      EXPECT_NE(res.body.find("\"" + error_key + "\""), std::string::npos) << res.body;
    }
  }
}

// ExpectWebSocket: refused without credentials or with an unknown ticket,
// open with a ticket from POST /ws/ticket, which serves once only.
inline void ExpectWebSocket(Running& svc, const std::string& path) {
  {
    testsupport::WsClient ws;
    EXPECT_FALSE(ws.Connect(svc.Port(), path));
    EXPECT_EQ(ws.UpgradeStatus(), 401);
  }
  auto issued = svc.Call("POST", "/ws/ticket", kViewer);
  ASSERT_EQ(issued.status, 200) << issued.body;
  auto doc = platform::json::Parse(issued.body);
  ASSERT_TRUE(doc && doc->contains("ticket")) << issued.body;
  const std::string ticket = (*doc)["ticket"].get<std::string>();
  {
    testsupport::WsClient ws;
    ASSERT_TRUE(ws.Connect(svc.Port(), path + "?ticket=" + ticket)) << ws.LastError();
    ws.Close();
  }
  {
    testsupport::WsClient again;
    EXPECT_FALSE(again.Connect(svc.Port(), path + "?ticket=" + ticket));
    EXPECT_EQ(again.UpgradeStatus(), 401);
  }
  {
    testsupport::WsClient ws;
    testsupport::WsClient::Options o;
    o.headers["Authorization"] = "Bearer " + kViewer;
    EXPECT_TRUE(ws.Connect(svc.Port(), path, o)) << ws.LastError();
  }
}

// ExpectHeldBack: after 20 failures the next attempt, even with a good
// token, is answered only after its turn (a lower bound, loosely), and the
// failures were counted.
inline double UnknownTokens(Running& svc) {
  const std::string text = svc.Call("GET", "/metrics").body;
  const std::string key = "api_auth_failures_total{reason=\"unknown_token\"} ";
  auto at = text.find(key);
  return at == std::string::npos ? 0 : std::stod(text.substr(at + key.size()));
}

inline void ExpectHeldBack(Running& svc, const std::string& path) {
  const double before = UnknownTokens(svc);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(svc.Call("GET", path, kWrong).status, 401);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(svc.Call("GET", path, kViewer).status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(UnknownTokens(svc) - before, 20);
}

// ExpectNoToken: no token of the tests appears in the service's log, while
// the refusals are there with the caller's address.
inline void ExpectNoToken(const std::string& log) {
  for (const auto& t : {kViewer, kOperator, kAdmin, kWrong})
    EXPECT_EQ(log.find(t), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"access denied\" remote=127.0.0.1"), std::string::npos) << log;
}

// ExpectService runs every check: the open routes and a read route (no
// token, an unknown one, a viewer's) ahead of the service's own rows, then
// the feed, the back-off on the read route and the log.
inline void ExpectService(Running& svc, std::vector<Case> rows, const std::string& error_key,
                          const std::string& feed, const std::string& read) {
  std::vector<Case> all = {
      {"GET", "/_ping", "", "", 200}, {"GET", "/metrics", "", "", 200},
      {"GET", "/", "", "", 200},      {"GET", read, "", "", 401},
      {"GET", read, kWrong, "", 401}, {"GET", read, kViewer, "", 200},
  };
  all.insert(all.end(), rows.begin(), rows.end());
  ExpectCases(svc, all, error_key);
  ExpectWebSocket(svc, feed);
  ExpectHeldBack(svc, read);
  ExpectNoToken(svc.Output());
}

// ExpectNewTokenFlag: -h lists the flag, and the flag also works after
// other flags.
inline void ExpectNewTokenFlag(const std::string& program) {
  testsupport::Process help(testsupport::BinaryPath(program), {"-h"});
  EXPECT_EQ(help.Wait(std::chrono::seconds(30)), 0) << help.Output();
  EXPECT_NE(help.Output().find("-new-token NAME"), std::string::npos) << help.Output();
  testsupport::Process late(testsupport::BinaryPath(program),
                            {"-port", "1", "-new-token", "wms", "viewer"});
  EXPECT_EQ(late.Wait(std::chrono::seconds(30)), 0) << late.Output();
  EXPECT_NE(late.Output().find(R"("name":"wms")"), std::string::npos) << late.Output();
  testsupport::Process bad(testsupport::BinaryPath(program), {"-port", "1", "-new-token", "wms"});
  EXPECT_EQ(bad.Wait(std::chrono::seconds(30)), 2) << bad.Output();
}

}  // namespace access_testing
