/*
 * Puts the HTTP API together and runs it. BuildRouter creates the router with its access guard,
 * adds the common pages and then lets each handler group register its own routes; Run serves the
 * result on the configured host and port. Two small helpers for the handlers, usage counting and
 * saving the display list, live here as well.
 */
#include "paneld/src/api/server.hpp"

#include "foundation/console_page.hpp"
#include "paneld/src/api/handlers.hpp"
#include "paneld/src/api/web.hpp"
#include "paneld/src/metrics/metrics.hpp"

namespace paneld::api {

// Without a collector the call does nothing, so handlers need no check of their own.
void countUsage(app::Deps& deps, const platform::Context& ctx, std::string_view name) {
  if (deps.collector) deps.collector->IncUsage(ctx, name);
}

// Takes no lock itself: the caller must hold save_mu from its change of the list until this
// returns, or an older list could be written last.
platform::Expected<void> saveDisplaysLocked(app::Deps& deps) {
  return config::SaveDisplays(deps.cfg.config_path, deps.mgr->List());
}

std::shared_ptr<platform::http::Router> BuildRouter(app::Deps& deps,
                                                    std::vector<ac::RouteRole>* roles) {
  auto router = std::make_shared<platform::http::Router>();
  auto& g = router->Group();
  ac::Routes routes(*router, g, std::make_shared<ac::Guard>(deps.cfg.access, fa::ErrorKey::kError));
  routes.WebSocket("/ws/status", ac::kViewer, deps.hub->Handlers());
  g.Use(fa::MetricsMiddleware({.requests = &metrics::Get().api_requests_total,
                               .duration = nullptr,
                               .path_label = fa::PathLabel::kPatternOrPath}));
  const std::string page = foundation::web::ConsolePage(paneld_index_html);
  routes.Common(
      {.index_html = page, .openapi_yaml = std::nullopt, .ping_json = true, .registry = nullptr});
  registerStateRoutes(routes, deps);
  registerDisplayRoutes(routes, deps);
  registerDebugRoutes(routes, deps);
  registerServiceRoutes(routes, deps);
  registerDiscoveryRoutes(routes, deps);
  registerDemoRoutes(routes, deps);
  // Copied after the last registration, so the table covers the routes of every group above.
  if (roles) *roles = routes.Table();
  return router;
}

platform::Expected<void> Run(const platform::Context& ctx, app::Deps& deps) {
  return fa::Run(ctx, BuildRouter(deps), deps.cfg.api_host, deps.cfg.api_port);
}

}  // namespace paneld::api
