#include "towerd/src/api/server.hpp"

#include "foundation/api.hpp"
#include "towerd/src/api/handlers.hpp"
#include "towerd/src/api/hub.hpp"
#include "towerd/src/metrics/metrics.hpp"

extern const std::string_view towerd_index_html;
extern const std::string_view towerd_openapi_yaml;

namespace towerd::api {

namespace fa = foundation::api;

std::shared_ptr<platform::http::Router> BuildRouter(app::Deps& deps) {
  auto router = std::make_shared<platform::http::Router>();
  // CORS sits on the router itself: preflights for any path, the WebSocket
  // route and unmatched paths all get the headers.
  router->Use(fa::CorsMiddleware(fa::kCorsContentTypeOnly));
  auto& g = router->Group();
  g.Use(fa::MetricsMiddleware({.requests = &metrics::Get().api_requests_total,
                               .duration = &metrics::Get().api_request_duration_seconds,
                               .path_label = fa::PathLabel::kPattern}));
  fa::AddCommonRoutes(g, {.index_html = towerd_index_html,
                          .openapi_yaml = towerd_openapi_yaml,
                          .ping_json = true,
                          .registry = nullptr});
  registerReadRoutes(g, deps);
  registerStateRoutes(g, deps);
  registerConfigRoutes(g, deps);
  registerDemoRoutes(g, deps);
  router->WebSocket("/ws/status", HubHandlers(deps));
  return router;
}

platform::Expected<void> Run(const platform::Context& ctx, app::Deps& deps) {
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
