/*
 * Checks that WriteJSON and WriteError fill a Response with the status, the JSON content type and
 * a compact body ending in one newline. Bodies are compared byte for byte, so member order,
 * escapes and number form all count.
 */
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
  // b is set before a, and the body must keep that order instead of sorting the keys.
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
    int status;
    std::string message, key, want;
  };
  // The last argument names the single member of the body, so the same message can go out under
  // "error" or "detail".
  for (const auto& c : std::vector<Case>{
           {400, "invalid json", "error", "{\"error\":\"invalid json\"}\n"},
           {400, "invalid json", "detail", "{\"detail\":\"invalid json\"}\n"},
           // Markup is escaped; UTF-8 text passes as it is.
           {404, "unit <7> not found", "error", "{\"error\":\"unit \\u003c7\\u003e not found\"}\n"},
           {404, "не найдено", "detail", "{\"detail\":\"не найдено\"}\n"},
       }) {
    Response res;
    WriteError(res, c.status, c.message, c.key);
    EXPECT_EQ(res.status, c.status) << c.message;
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/json") << c.message;
    EXPECT_EQ(res.body, c.want) << c.message;
  }
}

}  // namespace
}  // namespace platform::json
