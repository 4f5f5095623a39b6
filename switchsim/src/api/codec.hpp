#pragma once
// JSON forms of the emulator's records as the API and the WebSocket send them.

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json_fwd.hpp"
#include "switchsim/src/emulator/emulator.hpp"

namespace switchsim::api {

platform::json::Json SettingsJson(const emulator::Settings& s);
// OutputsJson: decimal index -> bool, in index order.
platform::json::Json OutputsJson(const emulator::Outputs& outputs);
platform::json::Json LogJson(const std::vector<emulator::RequestLogEntry>& entries);

// DecodeSettings reads a settings object into all-zero settings: missing
// members stay zero or empty, member names match without regard to case,
// unknown members are ignored, and the document null leaves every member
// zero. A body that is neither null nor one JSON object, or a member of the
// wrong type (a fraction for an integer, a string for a number), is an error,
// as is anything after the object.
platform::Expected<emulator::Settings> DecodeSettings(std::string_view body);

}  // namespace switchsim::api
