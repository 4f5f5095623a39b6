#include "platform/json_answer.hpp"

#include <gtest/gtest.h>

#include "platform/json.hpp"

namespace platform::json {
namespace {

using http::Response;

TEST(JsonAnswer, WritesStatusTypeEscapedBodyAndOneNewline) {
  Response res;
  res.headers.Set("X-Kept", "yes");
  Json v = Json::object();
  v["b"] = "<a & b>";
  v["a"] = Json::array();
  v["n"] = 2.0;
  WriteJSON(res, 201, v);
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(res.headers.Get("X-Kept"), "yes");
  EXPECT_EQ(res.body, "{\"b\":\"\\u003ca \\u0026 b\\u003e\",\"a\":[],\"n\":2}\n");
}

TEST(JsonAnswer, ErrorBodies) {
  struct Case {
    std::string key, want;
  };
  for (const auto& c : std::vector<Case>{{"error", "{\"error\":\"invalid json\"}\n"},
                                         {"detail", "{\"detail\":\"invalid json\"}\n"}}) {
    Response res;
    WriteError(res, 400, "invalid json", c.key);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(res.body, c.want);
  }
  Response res;
  WriteError(res, 404, "unit <7> not found");
  EXPECT_EQ(res.body, "{\"error\":\"unit \\u003c7\\u003e not found\"}\n");
}

}  // namespace
}  // namespace platform::json
