// towerd's PUT /telemetry body: a switch that decodes is what the handler
// stores, and sending it again gives the same.

#include "fuzz/target.hpp"
#include "platform/json.hpp"
#include "towerd/src/api/body.hpp"
#include "towerd/src/api/telemetry_request.hpp"

FUZZ_TARGET(towerd_telemetry) {
  auto r = towerd::api::DecodeTelemetrySwitch(data);
  if (!r) {
    FUZZ_CHECK(r.error().Message() == "invalid json");
    return;
  }
  FUZZ_CHECK(data.size() <= towerd::api::kTelemetryBodyLimit);
  auto again = towerd::api::DecodeTelemetrySwitch(platform::json::Json{{"enabled", *r}}.dump());
  FUZZ_CHECK(again && *again == *r);
}
