#pragma once
// Conversion between a unit's registers and the records of records.hpp: the
// reading of a poll, the register values of a state write (numbers capped per
// device type), the broadcast clear, and the text fields of the identity
// registers.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "slotd/src/ptl/records.hpp"

namespace slotd::ptl {

// One Write Multiple Registers request.
struct RegisterWrite {
  uint16_t address = 0;
  std::vector<uint16_t> values;

  bool operator==(const RegisterWrite&) const = default;
};

// ParseState builds the record of one reading taken from register 0. With
// fewer than 7 registers only the unit and the controller are set; register
// 28 counts only for "0Sub_6Count" and only when it was read along.
ActualState ParseState(std::string_view controller_ip, int64_t unit, std::span<const uint16_t> regs,
                       std::string_view device_type);

// StateWrites gives the writes that put `desired` on a unit of the device
// type, in order: registers 0..6, then register 28 for "0Sub_6Count". The
// number is capped at the type's largest number and the sub-position at 99
// (upper bounds only); each is written as its low 16 bits.
std::vector<RegisterWrite> StateWrites(const DesiredState& desired, std::string_view device_type);

// ClearWrite: seven zeros from register 0, sent to the broadcast unit.
RegisterWrite ClearWrite();

// DecodeText turns registers into bytes: the low byte of each register, then
// its high byte. Zero bytes and blanks are kept.
std::string DecodeText(std::span<const uint16_t> regs);
// DecodeUID writes each register in decimal, concatenated.
std::string DecodeUID(std::span<const uint16_t> regs);

}  // namespace slotd::ptl
