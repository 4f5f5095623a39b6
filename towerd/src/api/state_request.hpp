#pragma once
// The body of the state routes (PUT /lighthouses/{id}/state and the route
// for all of them) and its decoding.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace towerd::api {

// StateRequest: the colour map a body asks for, before it is resolved
// against one lighthouse.
struct StateRequest {
  std::optional<bool> on;
  std::optional<std::map<std::string, bool>> colors;
};

// DecodeStateRequest reads {"on": bool} and/or {"colors": {name: bool}}
// (member names without regard to case). Errors, as the routes answer them
// with status 400: "invalid json" for anything else, "specify 'on' or
// 'colors'" when neither is given.
platform::Expected<StateRequest> DecodeStateRequest(std::string_view body);

}  // namespace towerd::api
