/*
 * Translates between register values and unit records without any I/O: ParseState reads a poll,
 * StateWrites and ClearWrite prepare write requests, and the two decoders turn identity registers
 * into text. Reading and writing share the register positions and HasHighWord, so a change to the
 * layout must reach both directions.
 */
#include "slotd/src/ptl/registers.hpp"

#include <algorithm>

#include "slotd/src/ptl/constants.hpp"

namespace slotd::ptl {

ActualState ParseState(std::string_view controller_ip, int64_t unit, std::span<const uint16_t> regs,
                       std::string_view device_type) {
  ActualState s;
  s.unit = unit;
  s.controller = std::string(controller_ip);
  // A short reading leaves the state empty, which sets it apart from a unit that reported being
  // off.
  if (regs.size() < kStateRegs) return s;
  s.state = std::string(StateName(regs[kRegState]));
  s.color = std::string(ColorName(regs[kRegColor]));
  const uint16_t buttons = regs[kRegButtons];
  s.btn_led_pressed = (buttons & kBtnLed) != 0;
  s.btn_fun_pressed = (buttons & kBtnFun) != 0;
  s.btn_min_pressed = (buttons & kBtnMinus) != 0;
  s.btn_arrows_pressed = (buttons & kBtnArrows) != 0;
  // For types with a high word this is just the low half: 4464 here and 1 in the high register
  // make 4464 + 65536 = 70000.
  s.number = regs[kRegNumber];
  if (HasHighWord(device_type) && regs.size() > kRegNumberHigh)
    s.number += int64_t(regs[kRegNumberHigh]) * 65536;
  s.sub = regs[kRegSub];
  s.fun_hold_counter = regs[kRegFunHold];
  return s;
}

std::vector<RegisterWrite> StateWrites(const DesiredState& desired, std::string_view device_type) {
  std::vector<RegisterWrite> out;
  const bool high = HasHighWord(device_type);
  if (!desired.active) {
    // Zeroes the whole block and, for types that have one, the high word, so no part of the old
    // number stays behind.
    out.push_back({kRegState, std::vector<uint16_t>(kStateRegs, 0)});
    if (high) out.push_back({kRegNumberHigh, {0}});
    return out;
  }
  // Capping comes before the split into 16-bit halves; otherwise too large a number would wrap to
  // an unrelated one instead of showing the maximum.
  const int64_t number = std::min(desired.number, MaxNumber(device_type));
  const int64_t sub = std::min(desired.sub, kMaxSub);
  // The list is positional: its values go to consecutive registers from kRegState, so their order
  // must match the indices that ParseState reads.
  out.push_back({kRegState,
                 {1, 0, ColorCode(desired.color), 0, static_cast<uint16_t>(number),
                  static_cast<uint16_t>(sub), 0}});
  // The shift of a negative number keeps its sign bits, as the low half
  // keeps its two's complement.
  if (high) out.push_back({kRegNumberHigh, {static_cast<uint16_t>(number >> 16)}});
  return out;
}

RegisterWrite ClearWrite() { return {kRegState, std::vector<uint16_t>(kStateRegs, 0)}; }

// The register 0x4241 gives 0x41, then 0x42, which is "AB". The result has two bytes per register.
std::string DecodeText(std::span<const uint16_t> regs) {
  std::string out;
  out.reserve(regs.size() * 2);
  for (uint16_t r : regs) {
    out.push_back(static_cast<char>(r & 0xFF));
    out.push_back(static_cast<char>(r >> 8));
  }
  return out;
}

// Nothing is padded or separated: registers 12 and 345 give "12345".
std::string DecodeUID(std::span<const uint16_t> regs) {
  std::string out;
  for (uint16_t r : regs) out += std::to_string(r);
  return out;
}

}  // namespace slotd::ptl
