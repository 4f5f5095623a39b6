#include "platform/json_answer.hpp"

#include <string>

#include "platform/json.hpp"

namespace platform::http {

void WriteJSON(Response& res, int status, const json::Json& value) {
  res.status = status;
  res.headers.Set("Content-Type", "application/json");
  res.body = json::Dump(value);
  res.body.push_back('\n');
}

void WriteError(Response& res, int status, std::string_view message, std::string_view key) {
  json::Json body = json::Json::object();
  body[std::string(key)] = std::string(message);
  WriteJSON(res, status, body);
}

}  // namespace platform::http
