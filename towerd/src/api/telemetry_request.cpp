/*
 * Decodes the body that switches telemetry on or off.
 */
#include "towerd/src/api/telemetry_request.hpp"

#include "towerd/src/api/body.hpp"

namespace towerd::api {

platform::Expected<bool> DecodeTelemetrySwitch(std::string_view body) {
  auto doc = ParseBody(body, kTelemetryBodyLimit);
  if (!doc || !doc->is_object()) return platform::Fail("invalid json");
  const platform::json::Json* en = platform::json::FindCI(*doc, "enabled");
  // Unlike the members of a state request, enabled is required, and null is refused like any other
  // wrong type.
  if (!en || !en->is_boolean()) return platform::Fail("invalid json");
  return en->get<bool>();
}

}  // namespace towerd::api
