// slotd with access control on: the roles of its routes, the event feed,
// the back-off and the log; the access member survives a configuration
// save and an import, and stays out of GET /config.

#include <sstream>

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

Json Config() { return {{"telemetry_enabled", false}, {"access", access_testing::Member()}}; }

TEST(SlotdAccess, RolesFeedBackOffAndLog) {
  testsupport::RedisServer redis;
  Running svc("slotd", Config(), redis.URL());
  access_testing::ExpectService(svc,
                                {
                                    {"GET", "/openapi.yaml", "", "", 401},
                                    {"POST", "/turn_on", kViewer, "{}", 403},
                                    {"GET", "/clear", kViewer, "", 403},
                                    {"POST", "/turn_on", kOperator, "{}", kPassed},
                                    {"POST", "/scenarios/tasks", "", "{}", 401},
                                    {"PUT", "/config", kOperator, "{}", 403},
                                    {"POST", "/assign_ids", kOperator, "{}", 403},
                                    {"GET", "/config", kViewer, "", 403},
                                    {"PUT", "/config", kAdmin, "{}", 200},
                                    {"PUT", "/config", "", "{}", 401},
                                },
                                "detail", "/ws/events", "/controllers");
}

// A save writes the member back as the document held it; an imported
// document cannot turn access control off; GET /config never shows it.
TEST(SlotdAccess, MemberSurvivesSaveAndImport) {
  testsupport::RedisServer redis;
  Running svc("slotd", Config(), redis.URL());
  ASSERT_EQ(svc.Call("PUT", "/config", kAdmin, R"({"poll_interval_ms": 300})").status, 200);
  auto saved = platform::json::Parse(testsupport::ReadFile(svc.File("config.json")));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["access"], access_testing::Member());
  auto shown = svc.Call("GET", "/config", kAdmin);
  EXPECT_EQ(shown.body.find("\"access\""), std::string::npos) << shown.body;
  ASSERT_EQ(svc.Call("POST", "/config/import", kAdmin, R"({"controllers": []})").status, 200);
  saved = platform::json::Parse(testsupport::ReadFile(svc.File("config.json")));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["access"], access_testing::Member());
  EXPECT_EQ(svc.Call("GET", "/controllers").status, 401);
}

// ACCESS_FILE names a file with the member, which the saved document never
// receives.
TEST(SlotdAccess, TokensFromTheAccessFile) {
  testsupport::RedisServer redis;
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.File("access.json"),
                         platform::json::Dump(access_testing::Member(true)));
  Running svc("slotd", Json{{"telemetry_enabled", false}}, redis.URL(),
              {{"ACCESS_FILE", dir.File("access.json")}});
  EXPECT_EQ(svc.Call("GET", "/metrics").status, 401);
  EXPECT_EQ(svc.Call("GET", "/metrics", kViewer).status, 200);
  ASSERT_EQ(svc.Call("PUT", "/config", kAdmin, "{}").status, 200);
  EXPECT_EQ(testsupport::ReadFile(svc.File("config.json")).find("sha256"), std::string::npos);
}

// -new-token prints a token and the entry that admits it, and exits.
TEST(SlotdAccess, NewTokenPrintsTokenAndEntry) {
  testsupport::Process p(testsupport::BinaryPath("slotd"), {"-new-token", "wms", "operator"});
  ASSERT_EQ(p.Wait(std::chrono::seconds(30)), 0) << p.Output();
  const std::string out = p.Output();
  // The advice goes to standard error, which the output interleaves.
  std::string token;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (line.size() == 64 && line.find_first_not_of("0123456789abcdef") == std::string::npos)
      token = line;
  ASSERT_EQ(token.size(), 64u) << out;
  const std::string entry = R"({"name":"wms","sha256":")" +
                            foundation::access::Hex(foundation::access::Sha256(token)) +
                            R"(","role":"operator"})";
  EXPECT_NE(out.find(entry), std::string::npos) << out;
  testsupport::Process bad(testsupport::BinaryPath("slotd"), {"-new-token", "wms", "root"});
  EXPECT_EQ(bad.Wait(std::chrono::seconds(30)), 2) << bad.Output();
}

TEST(SlotdAccess, HelpListsTheNewTokenFlag) { access_testing::ExpectNewTokenFlag("slotd"); }

}  // namespace
