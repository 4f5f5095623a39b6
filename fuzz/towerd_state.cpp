// towerd's state body (PUT /lighthouses/{id}/state and the route for all of
// them): "on" and/or a colour map, names without regard to case.

#include "fuzz/target.hpp"
#include "towerd/src/api/state_request.hpp"

FUZZ_TARGET(towerd_state) {
  auto r = towerd::api::DecodeStateRequest(data);
  if (!r) {
    const auto& m = r.error().Message();
    FUZZ_CHECK(m == "invalid json" || m == "specify 'on' or 'colors'");
    return;
  }
  FUZZ_CHECK(r->on || r->colors);
}
