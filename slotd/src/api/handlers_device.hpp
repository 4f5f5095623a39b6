#pragma once
// The device-command routes: light units, switch them off, clear whole
// controllers, apply snapshots, read the recorded unit states and simulate
// button presses.

#include "foundation/access_routes.hpp"
#include "platform/http.hpp"

namespace slotd::app {
struct Deps;
}  // namespace slotd::app

namespace slotd::api {

namespace ac = foundation::access;

using app::Deps;

// registerDeviceRoutes adds the routes to the service's route group.
void registerDeviceRoutes(ac::Routes& group, Deps& deps);

}  // namespace slotd::api
