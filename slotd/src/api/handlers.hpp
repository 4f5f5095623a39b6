#pragma once
// Route handlers of the device-command routes (registered by
// registerDeviceRoutes). Each decodes its request, does its work under the
// request's context and returns an outcome; the service's boundary turns
// problems into {"detail": ...} answers.

#include "foundation/api.hpp"
#include "platform/http.hpp"

namespace slotd::app {
struct Deps;
}

namespace slotd::api {

using app::Deps;
using foundation::api::Outcome;
using platform::http::Request;

Outcome handleTurnOn(Deps& deps, Request& req);
Outcome handleTurnOff(Deps& deps, Request& req);
Outcome handleClear(Deps& deps, Request& req);
Outcome handleBulkTurnOn(Deps& deps, Request& req);
Outcome handleBulkTurnOff(Deps& deps, Request& req);
Outcome handleBulkClear(Deps& deps, Request& req);
Outcome handleApply(Deps& deps, Request& req);
Outcome handlePress(Deps& deps, Request& req);
Outcome handleGetPTLs(Deps& deps, Request& req);
Outcome handleBulkGetPTLs(Deps& deps, Request& req);

// Empty: the answer {} with 200.
platform::http::Response Empty();

// The service's boundary: problems become {"detail": message}.
const foundation::api::Boundary& boundary();

// bindHandler adapts a handler to the router through the boundary.
platform::http::Handler bindHandler(Deps& deps, Outcome (*h)(Deps&, Request&));

}  // namespace slotd::api
