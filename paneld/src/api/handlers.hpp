#pragma once
// Route registration by area; each file registers its routes on the group.

#include "foundation/api.hpp"
#include "paneld/src/app/deps.hpp"

namespace paneld::api {

namespace fa = foundation::api;
using fa::Outcome;
using platform::http::Request;

// Boundary of every paneld route: errors as {"error": message}.
inline const fa::Boundary kBoundary{fa::ErrorKey::kError};

void registerStateRoutes(platform::http::RouteGroup& g, app::Deps& deps);
void registerDisplayRoutes(platform::http::RouteGroup& g, app::Deps& deps);
void registerDebugRoutes(platform::http::RouteGroup& g, app::Deps& deps);
void registerServiceRoutes(platform::http::RouteGroup& g, app::Deps& deps);
void registerDiscoveryRoutes(platform::http::RouteGroup& g, app::Deps& deps);
void registerDemoRoutes(platform::http::RouteGroup& g, app::Deps& deps);

// knownDisplay: the 404 "unknown display" every {ip} route answers first.
inline std::optional<fa::Problem> unknownDisplay(app::Deps& deps, const std::string& ip) {
  if (deps.mgr->Has(ip)) return std::nullopt;
  return fa::NotFound("unknown display");
}

// bindDeps adapts a handler of (deps, request) to the router.
inline platform::http::Handler bindDeps(app::Deps& deps, Outcome (*f)(app::Deps&, Request&)) {
  return kBoundary([&deps, f](Request& req) { return f(deps, req); });
}

// countUsage counts one call of a main operation, when counting is wired.
void countUsage(app::Deps& deps, const platform::Context& ctx, std::string_view name);

// saveDisplays writes the registry's list to the configuration file; the
// caller holds deps.save_mu from its change on.
platform::Expected<void> saveDisplaysLocked(app::Deps& deps);

}  // namespace paneld::api
