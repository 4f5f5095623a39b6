#pragma once
// towerd's routes by area, registered on the service's route group.

#include "foundation/access_routes.hpp"
#include "foundation/api.hpp"
#include "platform/http.hpp"
#include "towerd/src/app/deps.hpp"

namespace towerd::api {

namespace ac = foundation::access;

using app::Deps;
using foundation::api::Outcome;
using platform::http::Request;

using Route = Outcome (*)(Deps&, Request&);

// Bind adapts a route to the router behind the service's error boundary
// (error bodies carry the member "error").
inline platform::http::Handler Bind(Deps& d, Route fn) {
  static const foundation::api::Boundary boundary(foundation::api::ErrorKey::kError);
  return boundary([&d, fn](Request& req) { return fn(d, req); });
}

void registerReadRoutes(ac::Routes& g, Deps& deps);
void registerStateRoutes(ac::Routes& g, Deps& deps);
void registerConfigRoutes(ac::Routes& g, Deps& deps);
void registerDemoRoutes(ac::Routes& g, Deps& deps);

}  // namespace towerd::api
