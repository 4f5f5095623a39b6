#pragma once
// The composition root: one builder makes every shared object of the
// service from a configuration (Redis client, usage counters, connection
// pool, one bus scheduler per controller) and says which long-lived loops
// must run. The entry point and the end-to-end tests build the service the
// same way.

#include <memory>

#include "platform/error.hpp"
#include "platform/task_group.hpp"
#include "slotd/src/app/deps.hpp"
#include "slotd/src/config/config.hpp"

namespace slotd::app {

// Made before the service's own objects (by the service runner): the Redis
// client and the usage collector. Build makes whatever is missing.
struct Shared {
  std::shared_ptr<platform::redis::Client> rdb;
  std::shared_ptr<foundation::telemetry::Collector> collector;
  // Where the scenario engine hands its webhook events; may be empty.
  scenario::WebhookHook webhook;
};

// Build makes the shared objects; nothing is started and Redis is not
// contacted. Fails with the parse error when the Redis URL does not parse.
platform::Expected<std::unique_ptr<Deps>> Build(config::Config cfg, Tuning tuning = {},
                                                Shared shared = {});

// GoDeviceLoops adds the bus scheduler of every controller to the group.
void GoDeviceLoops(platform::TaskGroup& group, Deps& deps);

// GoScenarioLoops adds the scenario engine's button loop to the group; it
// runs while this instance drives the devices, and with `resume_stored`
// each start takes up the tasks stored in Redis (the service does; tests
// that drive the engine by hand do not).
void GoScenarioLoops(platform::TaskGroup& group, Deps& deps, bool resume_stored = false);

}  // namespace slotd::app
