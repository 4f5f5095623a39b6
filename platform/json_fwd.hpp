#pragma once
// Names the JSON value type without pulling in the whole library: for headers
// that only pass values by reference. Source files that build or read values
// include "platform/json.hpp".

#include <nlohmann/json_fwd.hpp>

namespace platform::json {

using Json = nlohmann::ordered_json;

}  // namespace platform::json
