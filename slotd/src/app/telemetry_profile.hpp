#pragma once
// What slotd reports about its installation in the usage report.

#include "foundation/telemetry.hpp"
#include "platform/context.hpp"
#include "platform/redis.hpp"
#include "slotd/src/config/config.hpp"

namespace slotd::app {

// telemetryProfile counts controllers, units (by AllIDs), device types and
// webhooks from the configuration, and the controllers whose
// "ptl:<ip>:status" holds JSON with "online": true.
foundation::telemetry::Profile telemetryProfile(const platform::Context& ctx,
                                                const config::Config& cfg,
                                                platform::redis::Client* rdb);

}  // namespace slotd::app
