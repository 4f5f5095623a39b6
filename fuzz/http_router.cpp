// The HTTP router as a request target reaches it: the path is split off
// and percent-decoded, the route resolved (literal, parameter and tail
// segments, the services' own shapes), the handler reads its parameters
// and the query. The path decoding is checked against a plain reference.

#include <string>

#include "fuzz/target.hpp"
#include "platform/http.hpp"
#include "platform/http_internal.hpp"

namespace {

using namespace platform::http;

// Reference: %XX with two hex digits is one byte, anything else stays
// literal; a '%' without two hex digits after it fails the whole text.
std::optional<std::string> PlainPercentDecode(std::string_view in, bool form) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    if (in[i] == '%') {
      if (in.size() - i < 3 || hex(in[i + 1]) < 0 || hex(in[i + 2]) < 0) return std::nullopt;
      out.push_back(char(hex(in[i + 1]) * 16 + hex(in[i + 2])));
      i += 3;
    } else {
      out.push_back(form && in[i] == '+' ? ' ' : in[i]);
      ++i;
    }
  }
  return out;
}

const Router& Routes() {
  static Router* r = [] {
    auto* router = new Router;
    auto echo = [](Request& req, Response& res) {
      res.body = req.pattern;
      for (const auto& [k, v] : req.params) res.body += k + "=" + v + ";";
      for (const auto& key : {"ip", "unit", "mode", "x"}) {
        res.body += req.Query(key);
        res.body += req.HasQuery(key) ? "1" : "0";
        for (const auto& v : req.QueryAll(key)) res.body += v;
      }
    };
    for (const char* p :
         {"/", "/ui", "/api/units", "/api/units/{unit}", "/api/units/{unit}/click",
          "/controllers/{ip}", "/controllers/{ip}/units/{unit}/health", "/displays/{ip}/state",
          "/devices/{ip}/{unit}/info", "/scenarios/presets/{id}/run", "/protect/{rest...}",
          "/static/{path...}", "/a/b/", "/a/{x}/"}) {
      router->Handle("GET", p, echo);
    }
    router->Handle("", "/lighthouses/{id}", echo);
    router->Handle("PUT", "/displays/{ip}", echo);
    router->WebSocket("/ws/status", WsHandlers{});
    return router;
  }();
  return *r;
}

}  // namespace

FUZZ_TARGET(http_router) {
  if (data.empty()) return;
  static constexpr const char* kMethods[] = {"GET", "PUT", "POST", "DELETE", "HEAD", "OPTIONS"};
  const char* method = kMethods[uint8_t(data[0]) % 6];
  data.remove_prefix(1);

  // Differential: the decoder against the reference, in both modes.
  for (bool form : {false, true}) {
    auto got = PercentDecode(data, form);
    auto want = PlainPercentDecode(data, form);
    FUZZ_CHECK(got.has_value() == want.has_value());
    if (got) FUZZ_CHECK(*got == *want);
  }
  // Encoding then decoding gives the text back.
  auto back = PercentDecode(PercentEncode(data));
  FUZZ_CHECK(back && *back == data);
  for (const auto& [k, v] : ParseQuery(data)) FUZZ_CHECK(k.size() + v.size() <= data.size());

  // The HTTP parser in front hands over a non-empty target of visible bytes.
  if (data.empty()) return;
  for (char c : data)
    if (uint8_t(c) <= 0x20 || c == 0x7F) return;
  Request req;
  req.method = method;
  req.target = std::string(data);
  if (!internal::SplitTarget(req)) return;  // 400
  Response res;
  internal::DispatchState state;
  auto route = internal::ResolveRoute(Routes(), req);
  internal::RunRoute(route, req, res, &state);
  FUZZ_CHECK(res.status >= 200 && res.status < 600);
}
