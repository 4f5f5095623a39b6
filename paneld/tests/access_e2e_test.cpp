// paneld with access control on: the roles of its routes, the status feed,
// the back-off and the log.

#include "foundation/tests/access_cases.hpp"
#include "tests/support/redis_server.hpp"

namespace {

using access_testing::kAdmin;
using access_testing::kOperator;
using access_testing::kPassed;
using access_testing::kViewer;
using access_testing::kWrong;
using access_testing::Running;
using platform::json::Json;

// Each row gives a method, a path, the caller's role (empty for none), a body and the expected
// outcome. Some routes appear twice with the same body, so only the role can explain the change: a
// viewer gets 403 on PUT /displays/state and an operator passes. Without a role the answer is 401,
// except on /health.
TEST(PaneldAccess, RolesFeedBackOffAndLog) {
  // Declared before svc, so it is destroyed after the service that uses its URL.
  testsupport::RedisServer redis;
  Running svc("paneld", Json{{"telemetry_enabled", false}, {"access", access_testing::Member()}},
              redis.URL());
  access_testing::ExpectService(
      svc,
      {
          {"GET", "/health", "", "", kPassed},
          {"PUT", "/displays/state", kViewer, "{}", 403},
          {"PUT", "/displays/state", kOperator, "{}", kPassed},
          {"POST", "/demo/run", "", "{}", 401},
          {"POST", "/displays", kOperator, "{}", 403},
          {"PUT", "/debug/displays/127.0.0.1/registers/0", kOperator, "{}", 403},
          {"POST", "/scan", kOperator, "{}", 403},
          {"POST", "/displays", kAdmin, "{}", kPassed},
          {"PUT", "/telemetry", "", "{}", 401},
      },
      "error", "/ws/status", "/displays");
}

TEST(PaneldAccess, HelpListsTheNewTokenFlag) { access_testing::ExpectNewTokenFlag("paneld"); }

}  // namespace
