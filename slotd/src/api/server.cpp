#include "slotd/src/api/server.hpp"

#include "foundation/api.hpp"
#include "slotd/src/api/handlers_device.hpp"
#include "slotd/src/api/handlers_manage.hpp"
#include "slotd/src/api/handlers_tasks.hpp"
#include "slotd/src/api/web.hpp"
#include "slotd/src/hub/event_hub.hpp"
#include "slotd/src/metrics/metrics.hpp"

namespace slotd::api {

namespace fa = foundation::api;

std::shared_ptr<platform::http::Router> buildRouter(Deps& deps, std::vector<ac::RouteRole>* roles) {
  auto router = std::make_shared<platform::http::Router>();
  auto& g = router->Group();
  foundation::access::Settings access;
  {
    std::shared_lock lock(deps.cfg_mu);
    access = deps.cfg.access;
  }
  ac::Routes routes(*router, g,
                    std::make_shared<ac::Guard>(std::move(access), fa::ErrorKey::kDetail));
  g.Use(fa::CorsMiddleware(fa::kCorsAnyHeaderWithCredentials));
  g.Use(fa::MetricsMiddleware({.requests = &metrics::Get().api_requests_total,
                               .duration = nullptr,
                               .path_label = fa::PathLabel::kURLPath}));
  const std::string page = ConsolePage();
  routes.Common({.index_html = page,
                 .openapi_yaml = slotd_openapi_yaml,
                 .ping_json = false,
                 .registry = nullptr});
  registerDeviceRoutes(routes, deps);
  registerManagementRoutes(routes, deps);
  registerConfigRoutes(routes, deps);
  // The event WebSocket sits on the router itself: the upgrade is neither
  // counted nor given CORS headers.
  if (deps.hub) {
    routes.WebSocket(hub::kPath, ac::kViewer, deps.hub->Handlers());
  } else {
    routes.GetInline(hub::kPath, ac::kViewer,
                     [](platform::http::Request&, platform::http::Response& res) {
                       fa::WriteError(res, 501, "websocket not available", fa::ErrorKey::kDetail);
                     });
  }
  registerScenarioRoutes(routes, deps);
  registerPresetRoutes(routes, deps);
  registerReadRoutes(routes, deps);
  if (roles) *roles = routes.Table();
  // The management, scenario and read routes join this group, and the event
  // WebSocket is registered on the router itself, as their parts are wired
  // in.
  return router;
}

platform::Expected<void> Run(const platform::Context& ctx, Deps& deps) {
  std::string host;
  int64_t port = 0;
  {
    std::shared_lock lock(deps.cfg_mu);
    host = deps.cfg.api_host;
    port = deps.cfg.api_port;
  }
  return fa::Run(ctx, buildRouter(deps), host, port);
}

}  // namespace slotd::api
