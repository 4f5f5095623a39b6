// The emulators' HTTP bodies: panelsim's settings, slotsim's button actions,
// hold, settings and unit parameter. The first byte picks the decoder, the
// rest is the body; settings that decode survive their JSON form, and the
// unit parameter agrees with a plain reference.

#include <algorithm>
#include <cmath>

#include "fuzz/target.hpp"
#include "panelsim/src/api/codec.hpp"
#include "platform/json.hpp"
#include "slotsim/src/api/requests.hpp"

namespace {

void PanelsimSettings(std::string_view body) {
  auto s = panelsim::api::DecodeSettings(body);
  if (!s) return;
  FUZZ_CHECK(std::isfinite(s->error_rate));
  auto again = panelsim::api::DecodeSettings(panelsim::api::ToJson(*s).dump());
  FUZZ_CHECK(again && again->modbus_port == s->modbus_port && again->delay_ms == s->delay_ms &&
             again->error_rate == s->error_rate);
}

void SlotsimAction(std::string_view body, std::string_view action) {
  auto b = slotsim::api::DecodeAction(body, action);
  if (!b) return;
  // Only a release may name no button.
  FUZZ_CHECK(b->has_value() || action == "release");
}

void SlotsimSettings(std::string_view body) {
  const slotsim::emulator::Settings current{25, 0.5};
  auto s = slotsim::api::DecodeSettingsChange(body, current);
  if (!s) return;
  auto again = slotsim::api::DecodeSettingsChange(
      platform::json::Json{{"delay_ms", s->delay_ms}, {"error_rate", s->error_rate}}.dump(),
      slotsim::emulator::Settings{});
  FUZZ_CHECK(again && again->delay_ms == s->delay_ms && again->error_rate == s->error_rate);
}

// The unit parameter against a plain reference: decimal digits only (no
// sign), 1..247.
void SlotsimUnit(std::string_view s) {
  std::optional<uint8_t> want;
  bool digits = !s.empty();
  uint32_t v = 0;
  for (char c : s) {
    digits = digits && c >= '0' && c <= '9';
    if (digits) v = std::min<uint32_t>(v * 10 + uint32_t(c - '0'), 1000);
  }
  if (digits && v >= 1 && v <= 247) want = uint8_t(v);
  FUZZ_CHECK(slotsim::api::ParseUnit(s) == want);
}

}  // namespace

FUZZ_TARGET(emulator_requests) {
  if (data.empty()) return;
  const uint8_t which = uint8_t(data[0]) % 7;
  data.remove_prefix(1);
  switch (which) {
    case 0:
      return PanelsimSettings(data);
    case 1:
      return SlotsimAction(data, "press");
    case 2:
      return SlotsimAction(data, "release");
    case 3:
      return SlotsimAction(data, "click");
    case 4:
      (void)slotsim::api::DecodeHold(data);
      return;
    case 5:
      return SlotsimSettings(data);
    default:
      return SlotsimUnit(data);
  }
}
