#include "slotd/src/api/handlers_device.hpp"

#include "slotd/src/api/handlers.hpp"

namespace slotd::api {

void registerDeviceRoutes(platform::http::RouteGroup& g, Deps& deps) {
  auto bind = [&deps](void (*h)(Deps&, Request&, Response&)) {
    return [&deps, h](Request& req, Response& res) { h(deps, req, res); };
  };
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
