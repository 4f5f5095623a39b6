/*
 * Writes a soft-press overlay as JSON text and lays such a text back over a unit's record; the two
 * functions must agree on the key names, and an absent key leaves the record as it was.
 */
#include "slotd/src/apply/softpress.hpp"

#include "platform/json.hpp"
#include "slotd/src/ptl/records.hpp"

namespace slotd::apply {

using platform::json::Json;

std::string OverlayJSON(const SoftPressOverlay& o) {
  Json j = Json::object();
  if (o.btn_led_pressed) j["btn_led_pressed"] = true;
  if (o.btn_fun_pressed) j["btn_fun_pressed"] = true;
  if (o.btn_min_pressed) j["btn_min_pressed"] = true;
  if (o.btn_arrows_pressed) j["btn_arrows_pressed"] = true;
  if (o.fun_hold_increment) j["fun_hold_increment"] = true;
  if (!o.state_override.empty()) j["state_override"] = o.state_override;
  return platform::json::Dump(j);
}

void ApplyOverlay(std::string_view text, ptl::ActualState& s) {
  auto doc = platform::json::Parse(text);
  if (!doc || !doc->is_object()) return;
  auto flag = [&](std::string_view key) {
    const Json* v = platform::json::FindCI(*doc, key);
    // The type is checked before get, so a value of another type, such as the number 1, counts as
    // not pressed.
    return v && v->is_boolean() && v->get<bool>();
  };
  if (flag("btn_led_pressed")) s.btn_led_pressed = true;
  if (flag("btn_fun_pressed")) s.btn_fun_pressed = true;
  if (flag("btn_min_pressed")) s.btn_min_pressed = true;
  if (flag("btn_arrows_pressed")) s.btn_arrows_pressed = true;
  // A step, not a value: a stored count of 4 becomes 5, and laying the same text over that record
  // again would make it 6.
  if (flag("fun_hold_increment")) s.fun_hold_counter += 1;
  if (const Json* v = platform::json::FindCI(*doc, "state_override");
      v && v->is_string() && !v->get<std::string>().empty())
    s.state = v->get<std::string>();
}

}  // namespace slotd::apply
