/*
 * Wraps handlers of the form (Deps&, Request&) into HTTP handlers through one shared error
 * boundary, and registers the device routes with the role each one asks for. The configuration,
 * management and preset routes are bound through the same bindHandler.
 */
#include "slotd/src/api/handlers_device.hpp"

#include "slotd/src/api/handlers.hpp"

namespace slotd::api {

const foundation::api::Boundary& boundary() {
  static const foundation::api::Boundary b(foundation::api::ErrorKey::kDetail);
  return b;
}

// The wrapped handler keeps deps by reference, so deps must outlive the routes; h is a plain
// function pointer and is copied.
platform::http::Handler bindHandler(Deps& deps, Outcome (*h)(Deps&, Request&)) {
  return boundary()([&deps, h](Request& req) { return h(deps, req); });
}

void registerDeviceRoutes(ac::Routes& g, Deps& deps) {
  auto bind = [&deps](Outcome (*h)(Deps&, Request&)) { return bindHandler(deps, h); };
  g.Post("/ptls", ac::kViewer, bind(handleGetPTLs));
  g.Post("/bulk/ptls", ac::kViewer, bind(handleBulkGetPTLs));
  g.Post("/turn_on", ac::kOperator, bind(handleTurnOn));
  g.Post("/turn_off", ac::kOperator, bind(handleTurnOff));
  g.Get("/clear", ac::kOperator, bind(handleClear));
  g.Post("/bulk/turn_on", ac::kOperator, bind(handleBulkTurnOn));
  g.Post("/bulk/turn_off", ac::kOperator, bind(handleBulkTurnOff));
  g.Post("/bulk/clear", ac::kOperator, bind(handleBulkClear));
  g.Post("/apply", ac::kOperator, bind(handleApply));
  g.Post("/press", ac::kOperator, bind(handlePress));
}

}  // namespace slotd::api
