#include "paneld/src/api/server.hpp"

#include "paneld/src/api/handlers.hpp"
#include "paneld/src/api/web.hpp"
#include "paneld/src/metrics/metrics.hpp"

namespace paneld::api {

void countUsage(app::Deps& deps, const platform::Context& ctx, std::string_view name) {
  if (deps.collector) deps.collector->IncUsage(ctx, name);
}

platform::Expected<void> saveDisplaysLocked(app::Deps& deps) {
  return config::SaveDisplays(deps.cfg.config_path, deps.mgr->List());
}

std::shared_ptr<platform::http::Router> BuildRouter(app::Deps& deps) {
  auto router = std::make_shared<platform::http::Router>();
  router->WebSocket("/ws/status", deps.hub->Handlers());
  auto& g = router->Group();
  g.Use(fa::MetricsMiddleware({.requests = &metrics::Get().api_requests_total,
                               .duration = nullptr,
                               .path_label = fa::PathLabel::kPatternOrPath}));
  fa::AddCommonRoutes(g, {.index_html = paneld_index_html,
                          .openapi_yaml = std::nullopt,
                          .ping_json = true,
                          .registry = nullptr});
  registerStateRoutes(g, deps);
  registerDisplayRoutes(g, deps);
  registerDebugRoutes(g, deps);
  registerServiceRoutes(g, deps);
  registerDiscoveryRoutes(g, deps);
  registerDemoRoutes(g, deps);
  return router;
}

platform::Expected<void> Run(const platform::Context& ctx, app::Deps& deps) {
  return fa::Run(ctx, BuildRouter(deps), deps.cfg.api_host, deps.cfg.api_port);
}

}  // namespace paneld::api
