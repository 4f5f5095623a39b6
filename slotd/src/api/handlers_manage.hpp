#pragma once
// The management routes: controllers at run time, reboot, reachability, the
// visual self-test, ID assignment, and the configuration and service routes.

#include "foundation/access_routes.hpp"
#include "platform/http.hpp"

namespace slotd::app {
struct Deps;
}

namespace slotd::api {

namespace ac = foundation::access;

void registerManagementRoutes(ac::Routes& g, app::Deps& deps);
void registerConfigRoutes(ac::Routes& g, app::Deps& deps);

}  // namespace slotd::api
