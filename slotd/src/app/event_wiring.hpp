#pragma once
// Building and starting the event side of the service: unit health,
// webhook senders, the event hub, and the loops that feed them (poller,
// health scanner, controller monitor, hub relay).

#include "platform/task_group.hpp"
#include "slotd/src/events/env.hpp"

namespace slotd::app {

struct Deps;

// BuildEvents makes the event objects of deps (nothing is started).
void BuildEvents(Deps& deps);
// EventEnv: what the event loops get of deps.
events::Env EventEnv(Deps& deps);
// GoEventLoops adds the controller monitor, the poller, the hub's relay and
// the health scanner to the group.
void GoEventLoops(platform::TaskGroup& group, Deps& deps);

}  // namespace slotd::app
