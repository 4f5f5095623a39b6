#pragma once
// The body of PUT /telemetry and its decoding.

#include <string_view>

#include "platform/error.hpp"

namespace towerd::api {

// DecodeTelemetrySwitch reads {"enabled": bool} (member name without regard
// to case) from a body of at most kTelemetryBodyLimit bytes; the error
// "invalid json", answered with status 400, for anything else.
platform::Expected<bool> DecodeTelemetrySwitch(std::string_view body);

}  // namespace towerd::api
