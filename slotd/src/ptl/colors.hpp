#pragma once
// Colour names as clients send them. Every request member that names a
// colour is checked here before anything is written, so a misspelt colour
// is refused instead of lighting a unit in another one.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace slotd::ptl {

// NormalizeColor rewrites `name` to the table's spelling, matched without
// regard to case ("green" -> "Green"); the empty name stays empty (a unit
// shows it as Blue). Any other name fails with
// "<where>: invalid color \"<name>\" (valid colors: Off, Red, ...)".
platform::Expected<void> NormalizeColor(std::string& name, std::string_view where);
// NormalizeItemColor: NormalizeColor of the "color" member of item i of a
// request list, named "<list>[i].color".
platform::Expected<void> NormalizeItemColor(std::string& name, std::string_view list, size_t i);

}  // namespace slotd::ptl
