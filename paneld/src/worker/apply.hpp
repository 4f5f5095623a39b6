#pragma once
// Writing one whole state to a display: clear the text, then each line with
// text gets its colour and its text, then the brightness. The text is
// encoded before anything is written, so a text the display cannot show
// fails at once and touches nothing.

#include "paneld/src/display/registers.hpp"
#include "paneld/src/display/state.hpp"

namespace paneld::worker {

// EncodedState: a state with its lines already in register form.
struct EncodedState {
  display::DesiredState state;
  std::vector<uint16_t> top, middle, bottom;
};

platform::Expected<EncodedState> EncodeState(const display::DesiredState& s);

// ApplyState writes the state; errors name the step ("clear: %w",
// "color_top: %w", "text_top: %w", ..., "brightness: %w").
platform::Expected<void> ApplyState(display::Conn& c, const EncodedState& s);

}  // namespace paneld::worker
