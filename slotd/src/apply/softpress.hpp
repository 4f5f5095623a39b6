#pragma once
// The soft-press overlay: what a simulated button press shows on top of a
// unit's stored state for a while ("ptl:%s:%d:softpress", 30 s).

#include <string>
#include <string_view>

namespace slotd::ptl {
struct ActualState;
}

namespace slotd::apply {

// Every member is left out of the JSON when false or empty.
struct SoftPressOverlay {
  bool btn_led_pressed = false;
  bool btn_fun_pressed = false;
  bool btn_min_pressed = false;
  bool btn_arrows_pressed = false;
  bool fun_hold_increment = false;
  std::string state_override;
};

std::string OverlayJSON(const SoftPressOverlay& o);

// ApplyOverlay lays a stored overlay over a record; an overlay that does not
// parse is ignored.
void ApplyOverlay(std::string_view text, ptl::ActualState& s);

}  // namespace slotd::apply
