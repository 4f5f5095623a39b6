/*
 * Turns a request body into a StateRequest with at least one member set, a rule the state routes
 * rely on when they read on without a check.
 */
#include "towerd/src/api/state_request.hpp"

#include "towerd/src/api/body.hpp"

namespace towerd::api {

platform::Expected<StateRequest> DecodeStateRequest(std::string_view body) {
  using platform::json::Json;
  auto j = ParseBody(body, kStateBodyLimit);
  if (!j || !j->is_object()) return platform::Fail("invalid json");
  StateRequest r;
  // An explicit null counts as absent, so a body with only a null on gets the "specify" message,
  // not "invalid json".
  if (const Json* on = platform::json::FindCI(*j, "on"); on && !on->is_null()) {
    if (!on->is_boolean()) return platform::Fail("invalid json");
    r.on = on->get<bool>();
  }
  if (const Json* cs = platform::json::FindCI(*j, "colors"); cs && !cs->is_null()) {
    if (!cs->is_object()) return platform::Fail("invalid json");
    std::map<std::string, bool> m;
    for (const auto& [name, v] : cs->items()) {
      if (!v.is_boolean()) return platform::Fail("invalid json");
      m[name] = v.get<bool>();
    }
    // An empty colors object still counts as given, so it passes the check below with an empty
    // map.
    r.colors = std::move(m);
  }
  if (!r.on && !r.colors) return platform::Fail("specify 'on' or 'colors'");
  return r;
}

}  // namespace towerd::api
