// The API document slotd serves: a standard OpenAPI linter accepts it, and
// it describes exactly the routes the service's router serves.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "platform/http_routes.hpp"
#include "slotd/src/api/server.hpp"
#include "slotd/src/api/web.hpp"
#include "tests/support/support.hpp"

namespace {

// PathsAndMethods reads the "paths" section of the document: each path is a
// line indented by two blanks, each of its operations a line indented by four.
std::set<std::pair<std::string, std::string>> PathsAndMethods(std::string_view doc) {
  std::set<std::pair<std::string, std::string>> out;
  std::istringstream in{std::string(doc)};
  std::string line, path;
  bool in_paths = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != ' ') {
      in_paths = line == "paths:";
      continue;
    }
    if (!in_paths) continue;
    if (line.rfind("  /", 0) == 0 && line.back() == ':') {
      path = line.substr(2, line.size() - 3);
    } else if (line.rfind("    ", 0) == 0 && line[4] != ' ' && line.back() == ':') {
      std::string method = line.substr(4, line.size() - 5);
      if (method != "parameters") out.emplace(method, path);
    }
  }
  return out;
}

// ServedRoutes: the routes the service's router serves, as (method, path)
// with the method in lower case, read from the router itself.
std::set<std::pair<std::string, std::string>> ServedRoutes() {
  slotd::app::Deps deps;
  auto router = slotd::api::buildRouter(deps);
  std::set<std::pair<std::string, std::string>> out;
  for (auto [method, pattern] : platform::http::RouteList(*router)) {
    for (auto& ch : method) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    out.emplace(method, pattern);
  }
  return out;
}

TEST(OpenAPIDocument, DescribesEveryRoute) {
  const auto served = ServedRoutes();
  // A router that lost its routes would make the comparison empty.
  ASSERT_GT(served.size(), 40u);
  EXPECT_TRUE(served.contains({"post", "/apply"}));
  EXPECT_TRUE(served.contains({"get", "/ws/events"}));
  EXPECT_EQ(PathsAndMethods(slotd_openapi_yaml), served);
  EXPECT_EQ(slotd_openapi_yaml.substr(0, 15), "openapi: 3.0.3\n");
}

// RolesInDocument: the x-role of every operation, by (method, path).
std::map<std::pair<std::string, std::string>, std::string> RolesInDocument(std::string_view doc) {
  std::map<std::pair<std::string, std::string>, std::string> out;
  std::istringstream in{std::string(doc)};
  std::string line, path, method;
  while (std::getline(in, line)) {
    if (line.rfind("  /", 0) == 0 && line.back() == ':') path = line.substr(2, line.size() - 3);
    if (line.rfind("    ", 0) == 0 && line[4] != ' ' && line.back() == ':')
      method = line.substr(4, line.size() - 5);
    constexpr std::string_view kRole = "      x-role: ";
    if (line.rfind(kRole, 0) == 0) out[{method, path}] = line.substr(kRole.size());
  }
  return out;
}

// Every operation names the role its route is registered with.
TEST(OpenAPIDocument, ListsTheRoleOfEveryRoute) {
  slotd::app::Deps deps;
  std::vector<foundation::access::RouteRole> table;
  slotd::api::buildRouter(deps, &table);
  std::map<std::pair<std::string, std::string>, std::string> registered;
  for (const auto& r : table) {
    std::string method = r.method == "WS" ? "get" : r.method;
    for (auto& ch : method) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    registered[{method, r.pattern}] = foundation::access::RoleName(r.role);
  }
  EXPECT_EQ(RolesInDocument(slotd_openapi_yaml), registered);
  EXPECT_EQ(registered.size(), ServedRoutes().size());
}

TEST(OpenAPIDocument, PassesTheLinter) {
  const std::string linter = OPENAPI_LINTER;
  if (!std::filesystem::exists(linter)) {
    GTEST_SKIP() << "the OpenAPI linter is not installed (" << linter
                 << "); scripts/bootstrap installs it";
  }
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.File("openapi.yaml"), std::string(slotd_openapi_yaml));
  // The server entry is a local service by design; the routes listed as
  // without a client error answer none, and the WebSocket route answers
  // 101, not 2xx.
  testsupport::Process lint(linter,
                            {"lint", "--format=stylish", "--skip-rule=no-server-example.com",
                             "--skip-rule=operation-4xx-response",
                             "--skip-rule=operation-2xx-response", dir.File("openapi.yaml")},
                            {{"REDOCLY_TELEMETRY", "off"},
                             {"REDOCLY_SUPPRESS_UPDATE_NOTICE", "true"},
                             {"HOME", dir.Path().string()}});
  EXPECT_EQ(lint.Wait(std::chrono::seconds(100)), 0) << lint.Output();
  EXPECT_EQ(lint.Output().find("warning"), std::string::npos) << lint.Output();
}

}  // namespace
