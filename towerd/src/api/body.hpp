#pragma once
// Request bodies: read through a size limit and parsed as JSON; anything
// larger than the limit or malformed fails the same way.

#include <optional>
#include <string_view>

#include "platform/json.hpp"

namespace towerd::api {

inline constexpr size_t kStateBodyLimit = 65536;
inline constexpr size_t kTelemetryBodyLimit = 4096;
inline constexpr size_t kConfigBodyLimit = 1048576;

inline std::optional<platform::json::Json> ParseBody(std::string_view body, size_t limit) {
  if (body.size() > limit) return std::nullopt;
  auto j = platform::json::Parse(body);
  if (!j) return std::nullopt;
  return std::move(*j);
}

}  // namespace towerd::api
