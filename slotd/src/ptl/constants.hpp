#pragma once
// The register map of a pick-to-light unit and the codes found in it: unit
// states, lamp colours, button bits and the device types with their number
// ranges. Both directions of every table live here, so the driver and the
// read routes agree on one spelling.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace slotd::ptl {

// Holding registers of one unit.
inline constexpr uint16_t kRegState = 0;
inline constexpr uint16_t kRegID = 1;
inline constexpr uint16_t kRegColor = 2;
inline constexpr uint16_t kRegButtons = 3;
inline constexpr uint16_t kRegNumber = 4;
inline constexpr uint16_t kRegSub = 5;
inline constexpr uint16_t kRegFunHold = 6;
inline constexpr uint16_t kRegTimestamp = 7;  // 10 registers, 20 bytes of text
inline constexpr uint16_t kTimestampRegs = 10;
inline constexpr uint16_t kRegUID = 17;  // 6 registers
inline constexpr uint16_t kUIDRegs = 6;
inline constexpr uint16_t kRegVersion = 24;  // 3 registers, 6 bytes of text
inline constexpr uint16_t kVersionRegs = 3;
inline constexpr uint16_t kRegDeviceType = 27;
inline constexpr uint16_t kRegNumberHigh = 28;  // "0Sub_6Count" only

// A state write covers registers 0..6.
inline constexpr uint16_t kStateRegs = 7;
// Unit address 0 reaches every unit of a controller; nobody answers it.
inline constexpr uint8_t kBroadcastUnit = 0;

// Button bits of register 3.
inline constexpr uint16_t kBtnLed = 1 << 0;
inline constexpr uint16_t kBtnFun = 1 << 2;
inline constexpr uint16_t kBtnMinus = 1 << 4;
inline constexpr uint16_t kBtnArrows = 1 << 6;

inline constexpr std::string_view kStateDeactivated = "Deactivated";
inline constexpr std::string_view kStateActivated = "Activated";
inline constexpr std::string_view kStateUnknown = "Unknown";

inline constexpr std::string_view kDefaultDeviceType = "2Sub_4Count";
inline constexpr std::string_view kDeviceType6Count = "0Sub_6Count";

// Colour written for the empty name: Blue.
inline constexpr uint16_t kDefaultColorCode = 96;
// Largest sub-position any unit shows.
inline constexpr int64_t kMaxSub = 99;

// StateName: code -> name, "Unknown" for codes outside the table.
std::string_view StateName(uint16_t code);
// StateCode: name -> code (exact match).
std::optional<uint16_t> StateCode(std::string_view name);

// ColorName: code -> name, empty for codes outside the table.
std::string_view ColorName(uint16_t code);
// FindColor: the table's spelling of a colour name matched without regard
// to case ("green" -> "Green"); none for a name outside the table, the
// empty one included.
std::optional<std::string_view> FindColor(std::string_view name);
// ColorCode: name -> code, matched as FindColor does; the empty name (and
// any name outside the table, which requests never let through) gives 96,
// Blue.
uint16_t ColorCode(std::string_view name);
// The eight colour names in code order ("Off" first).
std::span<const std::string_view> ColorNames();

// DeviceTypeName: code of register 27 -> name; empty when not in the table.
std::string_view DeviceTypeName(uint16_t code);
// DeviceTypeCode: name -> code of register 27.
std::optional<uint16_t> DeviceTypeCode(std::string_view name);
// The five device type names in code order.
std::span<const std::string_view> DeviceTypeNames();
// MaxNumber: the largest number a unit of this type shows; types outside the
// table count as four-digit ones.
int64_t MaxNumber(std::string_view device_type);
// HasHighWord: whether register 28 carries the high half of the number.
bool HasHighWord(std::string_view device_type);

}  // namespace slotd::ptl
