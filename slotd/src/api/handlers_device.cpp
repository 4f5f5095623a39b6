#include "slotd/src/api/handlers_device.hpp"

#include "slotd/src/api/handlers.hpp"

namespace slotd::api {

const foundation::api::Boundary& boundary() {
  static const foundation::api::Boundary b(foundation::api::ErrorKey::kDetail);
  return b;
}

platform::http::Handler bindHandler(Deps& deps, Outcome (*h)(Deps&, Request&)) {
  return boundary()([&deps, h](Request& req) { return h(deps, req); });
}

void registerDeviceRoutes(platform::http::RouteGroup& g, Deps& deps) {
  auto bind = [&deps](Outcome (*h)(Deps&, Request&)) { return bindHandler(deps, h); };
  g.Post("/ptls", bind(handleGetPTLs));
  g.Post("/bulk/ptls", bind(handleBulkGetPTLs));
  g.Post("/turn_on", bind(handleTurnOn));
  g.Post("/turn_off", bind(handleTurnOff));
  g.Get("/clear", bind(handleClear));
  g.Post("/bulk/turn_on", bind(handleBulkTurnOn));
  g.Post("/bulk/turn_off", bind(handleBulkTurnOff));
  g.Post("/bulk/clear", bind(handleBulkClear));
  g.Post("/apply", bind(handleApply));
  g.Post("/press", bind(handlePress));
}

}  // namespace slotd::api
