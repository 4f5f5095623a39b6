#pragma once
// JSON forms of the emulator's records, in the field order the API shows.

#include <string>

#include "panelsim/src/emulator/emulator.hpp"
#include "platform/error.hpp"
#include "platform/json_fwd.hpp"

namespace panelsim::api {

platform::json::Json ToJson(const emulator::DisplayState& s);
platform::json::Json ToJson(const emulator::Settings& s);
platform::json::Json ToJson(const emulator::LogEntry& e);

// DecodeSettings reads a settings object; absent or null members are 0.
// Members match their names without regard to letter case. A member of the
// wrong type, a document that is not an object, or invalid JSON is an error.
platform::Expected<emulator::Settings> DecodeSettings(std::string_view body);

}  // namespace panelsim::api
