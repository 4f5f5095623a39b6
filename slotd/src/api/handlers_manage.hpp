#pragma once
// The management routes: controllers at run time, reboot, reachability, the
// visual self-test, ID assignment, and the configuration and service routes.

#include "platform/http.hpp"

namespace slotd::app {
struct Deps;
}

namespace slotd::api {

void registerManagementRoutes(platform::http::RouteGroup& g, app::Deps& deps);
void registerConfigRoutes(platform::http::RouteGroup& g, app::Deps& deps);

}  // namespace slotd::api
