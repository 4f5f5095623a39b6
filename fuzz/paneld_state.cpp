// paneld's desired-state body (PUT /displays/{ip}/state and the bulk
// route): decoded, validated (lengths, colours, code page 866), and a
// state that passes survives its stored form unchanged.

#include "fuzz/target.hpp"
#include "paneld/src/api/validate.hpp"
#include "paneld/src/display/state.hpp"
#include "platform/json.hpp"

FUZZ_TARGET(paneld_state) {
  using namespace paneld;
  auto s = api::DecodePutState(data);
  if (!s) return;
  auto errors = api::ValidatePutState(*s);
  (void)api::ValidationBody(errors);
  if (!errors.empty()) return;
  auto stored = display::DecodeState(display::Encode(*s));
  FUZZ_CHECK(stored && *stored == *s);
}
