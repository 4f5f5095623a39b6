#pragma once
// The HTTP API's request bodies and unit parameter, decoded without the
// server: each gives what the handler acts on, or the message it answers
// 400 with.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "slotsim/src/emulator/controller.hpp"

namespace slotsim::api {

template <typename T>
using Decoded = std::expected<T, std::string>;

// ParseBody parses a JSON object body; an empty body (only white space)
// counts as {}.
std::optional<platform::json::Json> ParseBody(std::string_view body);

// ParseUnit: a unit identifier of a route, decimal 1..247.
std::optional<uint8_t> ParseUnit(std::string_view s);

// DecodeAction: the button of a press, click or release body; a release may
// name none (every button).
Decoded<std::optional<emulator::Button>> DecodeAction(std::string_view body,
                                                      std::string_view action);

// DecodeHold: the steps of a hold body (1 when not given).
Decoded<int64_t> DecodeHold(std::string_view body);

// DecodeSettingsChange: the settings with the members a body sends
// replaced, the others kept.
Decoded<emulator::Settings> DecodeSettingsChange(std::string_view body, emulator::Settings current);

}  // namespace slotsim::api
