// Telemetry switch, and the discovery and demo routes. Discovery and demo
// programs are not part of this build: their read routes answer as for an
// empty job list and no running demo, and starting either is refused.

#include "paneld/src/api/handlers.hpp"
#include "platform/json.hpp"

namespace paneld::api {

using platform::json::Json;

namespace {

constexpr size_t kTelemetryBodyLimit = 4096;

const std::vector<std::string>& demoPrograms() {
  static const std::vector<std::string> p = {
      "color_cycle", "rainbow",      "brightness_wave", "typewriter", "countdown",
      "blink",       "running_text", "show_info",       "random",     "wave"};
  return p;
}

Outcome handleGetTelemetry(app::Deps& deps, Request&) {
  Json out = Json::object();
  {
    std::shared_lock lock(deps.tel_mu);
    out["enabled"] = deps.cfg.telemetry_enabled;
    out["url"] = deps.cfg.telemetry_url;
  }
  return fa::JSON(200, out);
}

Outcome handlePutTelemetry(app::Deps& deps, Request& req) {
  if (req.body.size() > kTelemetryBodyLimit) return std::unexpected(fa::Invalid("invalid json"));
  auto p = platform::json::Parse(req.body);
  if (!p || !p->is_object()) return std::unexpected(fa::Invalid("invalid json"));
  const Json* v = platform::json::FindCI(*p, "enabled");
  if (!v || !v->is_boolean()) return std::unexpected(fa::Invalid("invalid json"));
  const bool enabled = v->get<bool>();
  platform::Expected<void> saved;
  {
    std::unique_lock lock(deps.tel_mu);
    deps.cfg.telemetry_enabled = enabled;
    deps.tel_enabled.store(enabled);
    saved = config::SaveTelemetry(deps.cfg.config_path, enabled);
  }
  if (!saved)
    return std::unexpected(
        fa::Internal("saved in memory but disk write failed: " + saved.error().Message()));
  return fa::JSON(200, Json{{"enabled", enabled}});
}

Outcome handleStartScan(app::Deps&, Request& req) {
  auto p = platform::json::Parse(req.body);
  if (!p || !p->is_object()) return std::unexpected(fa::Invalid("invalid json"));
  const Json* cidr = platform::json::FindCI(*p, "cidr");
  if (!cidr || !cidr->is_string() || cidr->get<std::string>().empty())
    return std::unexpected(fa::WithStatus(422, "cidr is required"));
  return std::unexpected(fa::WithStatus(501, "network scan is not available"));
}

Outcome handleStartDemo(app::Deps&, Request& req) {
  auto p = platform::json::Parse(req.body);
  if (!p || !p->is_object()) return std::unexpected(fa::Invalid("invalid json"));
  const Json* prog = platform::json::FindCI(*p, "program");
  if (prog && !prog->is_null() && !prog->is_string())
    return std::unexpected(fa::Invalid("invalid json"));
  if (!prog || prog->is_null() || prog->get<std::string>().empty())
    return std::unexpected(fa::Invalid("program required"));
  return std::unexpected(fa::WithStatus(501, "demo programs are not available"));
}

}  // namespace

void registerServiceRoutes(platform::http::RouteGroup& g, app::Deps& deps) {
  g.Get("/telemetry", bindDeps(deps, handleGetTelemetry));
  g.Put("/telemetry", bindDeps(deps, handlePutTelemetry));
  g.Post("/scan", bindDeps(deps, handleStartScan));
  g.Get("/scan/{id}", kBoundary([](Request&) -> Outcome {
          return std::unexpected(fa::NotFound("scan job not found"));
        }));
  g.Post("/scan/{id}/apply", kBoundary([](Request&) -> Outcome {
           return std::unexpected(fa::NotFound("scan job not found"));
         }));
  g.Post("/scan/arp", kBoundary([](Request&) -> Outcome {
           return std::unexpected(fa::WithStatus(501, "network scan is not available"));
         }));
  g.Get("/scan/arp/{id}", kBoundary([](Request&) -> Outcome {
          return std::unexpected(fa::NotFound("arp scan job not found"));
        }));
  g.Get("/demo/programs", kBoundary([](Request&) -> Outcome {
          Json a = Json::array();
          for (const auto& p : demoPrograms()) a.push_back(p);
          return fa::JSON(200, a);
        }));
  g.Post("/demo/run", bindDeps(deps, handleStartDemo));
  g.Delete("/demo/{runID}", kBoundary([](Request& req) -> Outcome {
             return std::unexpected(fa::NotFound("demo " + req.Param("runID") + " not found"));
           }));
}

}  // namespace paneld::api
