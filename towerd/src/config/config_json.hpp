#pragma once
// JSON forms of the relay entries. Include from source files only.

#include "platform/json.hpp"
#include "towerd/src/config/config.hpp"

namespace towerd::config {

using platform::json::Json;

// Encoders keep the field order and leave out empty optional members.
Json ToJson(const LighthouseConfig& l);
Json ToJson(const RelayConfig& r);
Json ToJson(const std::vector<RelayConfig>& rs);

// Decoders match keys without regard to case; a wrong JSON type is an error.
Expected<std::vector<RelayConfig>> DecodeRelays(const Json& v);

}  // namespace towerd::config
