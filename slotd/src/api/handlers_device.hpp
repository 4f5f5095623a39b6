#pragma once
// The device-command routes: light units, switch them off, clear whole
// controllers, apply snapshots, read the recorded unit states and simulate
// button presses.

#include "platform/http.hpp"

namespace slotd::app {
struct Deps;
}  // namespace slotd::app

namespace slotd::api {

using app::Deps;

// registerDeviceRoutes adds the routes to the service's route group.
void registerDeviceRoutes(platform::http::RouteGroup& group, Deps& deps);

}  // namespace slotd::api
