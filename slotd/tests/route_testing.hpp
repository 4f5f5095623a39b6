#pragma once
// Calling the service's router directly, as the server would: one request
// in, the status and the decoded JSON body out.

#include <string>

#include "platform/http.hpp"
#include "platform/json.hpp"

namespace slotd::testkit {

struct Answer {
  int status = 0;
  platform::json::Json body;  // null when the body is not JSON
  std::string text;           // the body as sent
};

inline Answer Dispatch(platform::http::Router& router, const std::string& method,
                       const std::string& target, const std::string& body = "") {
  platform::http::Request req;
  req.method = method;
  req.target = target;
  auto q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string::npos) req.raw_query = target.substr(q + 1);
  req.body = body;
  platform::http::Response res;
  router.Dispatch(req, res);
  Answer a;
  a.status = res.status;
  a.text = res.body;
  if (auto j = platform::json::Parse(res.body); j) a.body = *j;
  return a;
}

}  // namespace slotd::testkit
