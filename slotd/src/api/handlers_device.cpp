#include "slotd/src/api/handlers_device.hpp"

#include "slotd/src/api/handlers.hpp"

namespace slotd::api {

const foundation::api::Boundary& boundary() {
  static const foundation::api::Boundary b(foundation::api::ErrorKey::kDetail);
  return b;
}

platform::http::Handler bind(Deps& deps, Outcome (*h)(Deps&, Request&)) {
  return boundary()([&deps, h](Request& req) { return h(deps, req); });
}

void registerDeviceRoutes(platform::http::RouteGroup& g, Deps& deps) {
  g.Post("/ptls", bind(deps, handleGetPTLs));
  g.Post("/bulk/ptls", bind(deps, handleBulkGetPTLs));
  g.Post("/turn_on", bind(deps, handleTurnOn));
  g.Post("/turn_off", bind(deps, handleTurnOff));
  g.Get("/clear", bind(deps, handleClear));
  g.Post("/bulk/turn_on", bind(deps, handleBulkTurnOn));
  g.Post("/bulk/turn_off", bind(deps, handleBulkTurnOff));
  g.Post("/bulk/clear", bind(deps, handleBulkClear));
  g.Post("/apply", bind(deps, handleApply));
  g.Post("/press", bind(deps, handlePress));
}

}  // namespace slotd::api
