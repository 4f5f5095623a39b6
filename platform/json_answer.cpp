/*
 * Fills an HTTP response with dumped JSON, replacing any earlier body; errors are wrapped in a
 * one-member object and take the same path as ordinary values.
 */
#include "platform/json_answer.hpp"

#include <string>

#include "platform/json.hpp"

namespace platform::json {

void WriteJSON(http::Response& res, int status, const Json& value) {
  res.status = status;
  res.headers.Set("Content-Type", "application/json");
  res.body = Dump(value);
  res.body.push_back('\n');
}

void WriteError(http::Response& res, int status, std::string_view message, std::string_view key) {
  Json body = Json::object();
  body[std::string(key)] = std::string(message);
  WriteJSON(res, status, body);
}

}  // namespace platform::json
