#pragma once
// Route registration by area; each file registers its routes on the group.

#include "foundation/access_routes.hpp"
#include "foundation/api.hpp"
#include "paneld/src/api/bodies.hpp"
#include "paneld/src/app/deps.hpp"
#include "paneld/src/config/address.hpp"

namespace paneld::api {

namespace ac = foundation::access;

namespace fa = foundation::api;
using fa::Outcome;
using platform::http::Request;

// Boundary of every paneld route: errors as {"error": message}.
inline const fa::Boundary kBoundary{fa::ErrorKey::kError};

void registerStateRoutes(ac::Routes& g, app::Deps& deps);
void registerDisplayRoutes(ac::Routes& g, app::Deps& deps);
void registerDebugRoutes(ac::Routes& g, app::Deps& deps);
void registerServiceRoutes(ac::Routes& g, app::Deps& deps);
void registerDiscoveryRoutes(ac::Routes& g, app::Deps& deps);
void registerDemoRoutes(ac::Routes& g, app::Deps& deps);

// displayParam is the {ip} of a route, in the form displays are registered
// under (config::NormalizeIP).
inline std::string displayParam(const Request& req) { return config::NormalizeIP(req.Param("ip")); }

// knownDisplay: the 404 "unknown display" every {ip} route answers first.
inline std::optional<fa::Problem> unknownDisplay(app::Deps& deps, const std::string& ip) {
  if (deps.mgr->Has(ip)) return std::nullopt;
  return fa::NotFound("unknown display");
}

// bindDeps adapts a handler of (deps, request) to the router.
inline platform::http::Handler bindDeps(app::Deps& deps, Outcome (*f)(app::Deps&, Request&)) {
  return kBoundary([&deps, f](Request& req) { return f(deps, req); });
}

// deviceFailure is the answer to a failed device job: 504 when the display
// did not answer in time, 502 for any other failure; the text follows what.
inline fa::Problem deviceFailure(const std::string& what, const platform::Error& e) {
  return fa::WithStatus(e.Is(platform::ErrorKind::kDeadline) ? 504 : 502, what + e.Message());
}

// refused answers a body a decoder refused: 400 as the kinds do, another
// status (422) as given.
inline std::unexpected<fa::Problem> refused(const BodyError& e) {
  return std::unexpected(e.status == 400 ? fa::Invalid(e.message)
                                         : fa::WithStatus(e.status, e.message));
}

// countUsage counts one call of a main operation, when counting is wired.
void countUsage(app::Deps& deps, const platform::Context& ctx, std::string_view name);

// saveDisplays writes the registry's list to the configuration file; the
// caller holds deps.save_mu from its change on.
platform::Expected<void> saveDisplaysLocked(app::Deps& deps);

}  // namespace paneld::api
