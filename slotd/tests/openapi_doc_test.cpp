// The API document slotd serves: a standard OpenAPI linter accepts it, and
// it describes every route the service has.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <utility>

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

TEST(OpenAPIDocument, DescribesEveryRoute) {
  const std::set<std::pair<std::string, std::string>> routes = {
      {"get", "/ws/events"},
      {"get", "/"},
      {"get", "/_ping"},
      {"get", "/version"},
      {"get", "/config"},
      {"get", "/alive"},
      {"get", "/metrics"},
      {"get", "/openapi.yaml"},
      {"get", "/controllers"},
      {"post", "/ptls"},
      {"post", "/bulk/ptls"},
      {"get", "/assign_ids/status"},
      {"get", "/check"},
      {"get", "/events"},
      {"get", "/stats"},
      {"get", "/devices/{ip}/{unit}/info"},
      {"get", "/controllers/{ip}/health"},
      {"get", "/controllers/{ip}/units/{unit}/health"},
      {"get", "/scenarios/tasks"},
      {"get", "/scenarios/tasks/history"},
      {"get", "/scenarios/tasks/{id}"},
      {"get", "/scenarios/presets"},
      {"get", "/scenarios/presets/{id}"},
      {"get", "/scenarios/demo/programs"},
      {"put", "/config"},
      {"post", "/config/import"},
      {"post", "/_restart"},
      {"post", "/reboot"},
      {"post", "/controllers"},
      {"put", "/controllers/{ip}"},
      {"delete", "/controllers/{ip}"},
      {"post", "/turn_on"},
      {"post", "/turn_off"},
      {"get", "/clear"},
      {"post", "/bulk/turn_on"},
      {"post", "/bulk/turn_off"},
      {"post", "/bulk/clear"},
      {"post", "/apply"},
      {"post", "/assign_ids"},
      {"delete", "/stats"},
      {"post", "/scenarios/tasks"},
      {"delete", "/scenarios/tasks/{id}"},
      {"post", "/scenarios/presets"},
      {"put", "/scenarios/presets/{id}"},
      {"delete", "/scenarios/presets/{id}"},
      {"post", "/scenarios/presets/{id}/run"},
      {"post", "/scenarios/demo/run"},
      {"delete", "/scenarios/demo/{runID}"},
      {"post", "/press"},
  };
  EXPECT_EQ(PathsAndMethods(slotd_openapi_yaml), routes);
  EXPECT_EQ(slotd_openapi_yaml.substr(0, 15), "openapi: 3.0.3\n");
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
