#pragma once
// Building the component that changes the set of controllers at run time,
// wired to the device side (pool, schedulers and their loops, the poller's
// readings), Redis and the scenario engine of the service.

#include <memory>

#include "slotd/src/manage/controllers.hpp"

namespace slotd::app {

struct Deps;

std::unique_ptr<manage::Controllers> NewControllers(Deps& deps);

}  // namespace slotd::app
