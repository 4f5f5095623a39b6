#pragma once
// Demo seeding: in demo mode nothing talks to a device, so the controllers
// are shown online and their units switched off in Redis.

#include <vector>

#include "platform/context.hpp"

namespace platform::redis {
class Client;
}

namespace slotd::config {
struct Controller;
}

namespace slotd::demo {

// InitDemoState writes every controller's status (online) and every unit's
// actual state (switched off), and drops the units' health records. Redis
// errors are ignored.
void InitDemoState(const platform::Context& ctx, platform::redis::Client& rdb,
                   const std::vector<config::Controller>& controllers);

}  // namespace slotd::demo
