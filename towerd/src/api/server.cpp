/*
 * Assembles the HTTP API and serves it. BuildRouter puts CORS on the router and metrics on a
 * group, then registers the routes through one Routes object, which applies the shared guard and
 * collects the role table. Run builds that router from the same Deps and serves it until its
 * context ends. The WebSocket callbacks refer to Deps, so it must outlive the router.
 */
#include "towerd/src/api/server.hpp"

#include "foundation/api.hpp"
#include "foundation/console_page.hpp"
#include "towerd/src/api/handlers.hpp"
#include "towerd/src/api/hub.hpp"
#include "towerd/src/metrics/metrics.hpp"

// A const at namespace scope is local to its file unless declared extern, and these two are
// defined elsewhere. They must stay outside towerd::api, or the names would no longer match their
// definitions.
extern const std::string_view towerd_index_html;
extern const std::string_view towerd_openapi_yaml;

namespace towerd::api {

namespace fa = foundation::api;
namespace ac = foundation::access;

std::shared_ptr<platform::http::Router> BuildRouter(app::Deps& deps,
                                                    std::vector<ac::RouteRole>* roles) {
  auto router = std::make_shared<platform::http::Router>();
  auto guard = std::make_shared<ac::Guard>(deps.cfg.access, fa::ErrorKey::kError);
  // CORS sits on the router itself: preflights for any path, the WebSocket
  // route and unmatched paths all get the headers. With tokens, pages of
  // other origins may send them.
  router->Use(fa::CorsMiddleware(guard->Enabled()
                                     ? fa::CorsOptions{"Content-Type, Authorization", false}
                                     : fa::kCorsContentTypeOnly));
  auto& g = router->Group();
  // Labelling by pattern keeps the number of metric series small: requests for two different
  // lighthouses both count under /lighthouses/{id}.
  g.Use(fa::MetricsMiddleware({.requests = &metrics::Get().api_requests_total,
                               .duration = &metrics::Get().api_request_duration_seconds,
                               .path_label = fa::PathLabel::kPattern}));
  ac::Routes routes(*router, g, guard);
  const std::string page = foundation::web::ConsolePage(towerd_index_html);
  routes.Common({.index_html = page,
                 .openapi_yaml = towerd_openapi_yaml,
                 .ping_json = true,
                 .registry = nullptr});
  registerReadRoutes(routes, deps);
  registerStateRoutes(routes, deps);
  registerConfigRoutes(routes, deps);
  registerDemoRoutes(routes, deps);
  routes.WebSocket("/ws/status", ac::kViewer, HubHandlers(deps));
  // Must come after the last registration, or the table would lack the routes added later.
  if (roles) *roles = routes.Table();
  return router;
}

platform::Expected<void> Run(const platform::Context& ctx, app::Deps& deps) {
  // The write limit follows the configuration while the others are fixed: an apply time-out of 5 s
  // gives 15 s, which leaves ten seconds to build and send the answer after the wait.
  platform::http::ServerOptions opts;
  opts.read_header_timeout = std::chrono::seconds(10);
  opts.read_timeout = std::chrono::seconds(15);
  // A state request may wait the whole apply time-out and must still answer.
  opts.write_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      deps.cfg.apply_timeout_dur + std::chrono::seconds(10));
  opts.idle_timeout = std::chrono::seconds(60);
  return fa::Run(ctx, BuildRouter(deps), deps.cfg.api_host, deps.cfg.api_port, opts);
}

}  // namespace towerd::api
