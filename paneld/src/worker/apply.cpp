/*
 * Turns the three text lines of a display state into register values and writes a state to a
 * display register by register. EncodeState needs no connection, so a text can be refused before
 * ApplyState clears anything. Both go through the lines from top to bottom and stop at the first
 * error, wrapped with the name of the step.
 */
#include "paneld/src/worker/apply.hpp"

#include <fmt/format.h>

namespace paneld::worker {

using platform::Expected;

Expected<EncodedState> EncodeState(const display::DesiredState& s) {
  EncodedState e{s, {}, {}, {}};
  struct Line {
    const char* name;
    const std::string* text;
    std::vector<uint16_t>* out;
  };
  for (const Line& l :
       {Line{"text_top", &s.text_top, &e.top}, Line{"text_middle", &s.text_middle, &e.middle},
        Line{"text_bottom", &s.text_bottom, &e.bottom}}) {
    auto r = display::EncodeLine(*l.text);
    if (!r) return platform::Wrap(l.name, r.error());
    *l.out = std::move(*r);
  }
  return e;
}

namespace {

Expected<void> writeLine(display::Conn& c, const std::vector<uint16_t>& regs, uint16_t first) {
  for (size_t k = 0; k < regs.size(); ++k) {
    // Values go to consecutive registers: three values land in first, first + 1 and first + 2.
    uint16_t reg = uint16_t(first + k);
    if (auto r = c.WriteRegister(reg, regs[k]); !r)
      return platform::Wrap(fmt::format("write register {}", reg), r.error());
  }
  return {};
}

}  // namespace

Expected<void> ApplyState(display::Conn& c, const EncodedState& e) {
  const auto& s = e.state;
  if (auto r = display::ClearDisplay(c); !r) return platform::Wrap("clear", r.error());
  // For a state that is off the clear is the whole job; colours, text and brightness are not
  // written.
  if (!s.on) return {};
  const display::Color base = display::ParseColor(s.color);
  struct Line {
    const char* color_name;
    const char* text_name;
    const std::string& text;
    const std::string& color;
    uint16_t color_reg;
    const std::vector<uint16_t>& regs;
    uint16_t first;
  };
  for (const Line& l : {Line{"color_top", "text_top", s.text_top, s.color_top, display::kColorTop,
                             e.top, display::kTopLine},
                        Line{"color_middle", "text_middle", s.text_middle, s.color_middle,
                             display::kColorMiddle, e.middle, display::kMiddleLine},
                        Line{"color_bottom", "text_bottom", s.text_bottom, s.color_bottom,
                             display::kColorBottom, e.bottom, display::kBottomLine}}) {
    // The clear has already blanked this line, so an empty text needs neither colour nor text
    // writes.
    if (l.text.empty()) continue;
    // A line without a colour of its own takes the state's general one.
    display::Color color = l.color.empty() ? base : display::ParseColor(l.color);
    if (auto r = display::SetColor(c, l.color_reg, color); !r)
      return platform::Wrap(l.color_name, r.error());
    if (auto r = writeLine(c, l.regs, l.first); !r) return platform::Wrap(l.text_name, r.error());
  }
  // A brightness of 0 counts as not set and is written as 10.
  if (auto r = display::SetBrightness(c, s.brightness == 0 ? 10 : s.brightness); !r)
    return platform::Wrap("brightness", r.error());
  return {};
}

}  // namespace paneld::worker
