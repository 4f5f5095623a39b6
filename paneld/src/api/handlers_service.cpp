// Telemetry switch.

#include "paneld/src/api/handlers.hpp"
#include "platform/json.hpp"

namespace paneld::api {

using platform::json::Json;

namespace {

Outcome handleGetTelemetry(app::Deps& deps, Request&) {
  Json out = Json::object();
  {
    // Reads share the lock and wait only for a PUT, which takes it exclusively.
    std::shared_lock lock(deps.tel_mu);
    out["enabled"] = deps.cfg.telemetry_enabled;
    out["url"] = deps.cfg.telemetry_url;
  }
  return fa::JSON(200, out);
}

Outcome handlePutTelemetry(app::Deps& deps, Request& req) {
  auto decoded = DecodeTelemetrySwitch(req.body);
  if (!decoded) return refused(decoded.error());
  const bool enabled = *decoded;
  platform::Expected<void> saved;
  {
    // Held through the file write, so two concurrent switches cannot leave one value in memory and
    // the other in the file.
    std::unique_lock lock(deps.tel_mu);
    deps.cfg.telemetry_enabled = enabled;
    // The atomic copy is for readers that do not take tel_mu.
    deps.tel_enabled.store(enabled);
    saved = config::SaveTelemetry(deps.cfg.config_path, enabled);
  }
  // A failed write does not roll memory back: the new value stays in force in this process
  // although the client gets an error.
  if (!saved)
    return std::unexpected(
        fa::Internal("saved in memory but disk write failed: " + saved.error().Message()));
  return fa::JSON(200, Json{{"enabled", enabled}});
}

}  // namespace

void registerServiceRoutes(ac::Routes& g, app::Deps& deps) {
  g.Get("/telemetry", ac::kViewer, bindDeps(deps, handleGetTelemetry));
  g.Put("/telemetry", ac::kAdmin, bindDeps(deps, handlePutTelemetry));
}

}  // namespace paneld::api
