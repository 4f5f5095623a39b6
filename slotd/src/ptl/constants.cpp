/*
 * Translates between register codes and names by position in constant tables: an entry's index is
 * its code, or for colours its code divided by 32. Reordering entries therefore changes what is
 * written to units and how their answers are read. State and device type names must match exactly,
 * colour names in any case. Lookups that miss return an empty or fallback value.
 */
#include "slotd/src/ptl/constants.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace slotd::ptl {

namespace {

constexpr std::array<std::string_view, 5> kStates = {"Deactivated", "Activated", "Edit Numbers",
                                                     "Edit Id", "Assign Id"};

constexpr std::array<std::string_view, 8> kColors = {"Off",    "Red",  "Green", "Blue",
                                                     "Yellow", "Pink", "Cyan",  "White"};

struct DeviceType {
  std::string_view name;
  int64_t max_number;
};

constexpr std::array<DeviceType, 5> kDeviceTypes = {{
    {"2Sub_4Count", 9999},
    {"0Sub_6Count", 999999},
    {"0Sub_4Count", 9999},
    {"0Sub_3Count", 999},
    {"0Sub_2Count", 99},
}};

// Taking the names from kDeviceTypes keeps both lists in code order, but each entry is spelled
// out, so a new type must be added here too.
constexpr std::array<std::string_view, 5> kDeviceTypeNameList = {
    kDeviceTypes[0].name, kDeviceTypes[1].name, kDeviceTypes[2].name, kDeviceTypes[3].name,
    kDeviceTypes[4].name};

bool EqualFold(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters of b as a has. The
  // casts are needed because std::tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string_view StateName(uint16_t code) {
  return code < kStates.size() ? kStates[code] : kStateUnknown;
}

std::optional<uint16_t> StateCode(std::string_view name) {
  for (size_t i = 0; i < kStates.size(); ++i)
    if (kStates[i] == name) return static_cast<uint16_t>(i);
  return std::nullopt;
}

std::string_view ColorName(uint16_t code) {
  // Only multiples of 32 are colours: 64 is index 2, Green, while 65 falls between two codes and
  // 256 gives index 8, past the table.
  if (code % 32 != 0 || code / 32 >= kColors.size()) return {};
  return kColors[code / 32];
}

std::optional<std::string_view> FindColor(std::string_view name) {
  for (auto c : kColors)
    if (EqualFold(c, name)) return c;
  return std::nullopt;
}

uint16_t ColorCode(std::string_view name) {
  // Blue is index 3 and gives 96, the same as the fallback, so the result cannot tell Blue from an
  // unknown name; FindColor can.
  for (size_t i = 0; i < kColors.size(); ++i)
    if (EqualFold(kColors[i], name)) return static_cast<uint16_t>(i * 32);
  return kDefaultColorCode;
}

std::span<const std::string_view> ColorNames() { return kColors; }

std::string_view DeviceTypeName(uint16_t code) {
  return code < kDeviceTypes.size() ? kDeviceTypes[code].name : std::string_view{};
}

std::optional<uint16_t> DeviceTypeCode(std::string_view name) {
  for (size_t i = 0; i < kDeviceTypes.size(); ++i)
    if (kDeviceTypes[i].name == name) return static_cast<uint16_t>(i);
  return std::nullopt;
}

std::span<const std::string_view> DeviceTypeNames() { return kDeviceTypeNameList; }

int64_t MaxNumber(std::string_view device_type) {
  for (const auto& t : kDeviceTypes)
    if (t.name == device_type) return t.max_number;
  return 9999;
}

// One 16-bit register ends at 65535, and only this type counts beyond it: 999999 splits into a
// high half of 15 and a low half of 16959.
bool HasHighWord(std::string_view device_type) { return device_type == kDeviceType6Count; }

}  // namespace slotd::ptl
