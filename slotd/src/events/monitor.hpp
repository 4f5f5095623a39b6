#pragma once
// The controller monitor: at a fixed period checks whether each controller
// accepts a TCP connection on its Modbus port, writes "ptl:%s:status" for
// each, reports changes between online and offline (log, "ptl:fails",
// webhooks) and sets "ptl_controller_online". In demo mode every controller
// is online without a probe.

#include <string>
#include <vector>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "slotd/src/events/env.hpp"

namespace slotd::events {

// RunMonitor removes the status keys left from an earlier run, runs a cycle
// at once and then one per "monitor_interval_sec" (the default when not
// positive) until ctx ends.
platform::Expected<void> RunMonitor(const platform::Context& ctx, const Env& env);

void MonitorCycle(const platform::Context& ctx, const Env& env);

// IsControllerStatusKey: "ptl:<address>:status" where the address is an IP
// address or one of the configured controllers; other keys that end the
// same way (task or preset IDs that clients chose) are not.
bool IsControllerStatusKey(std::string_view key, const std::vector<std::string>& configured);

// CleanStatusKeys deletes the controller status keys; the count deleted.
int64_t CleanStatusKeys(const platform::Context& ctx, const Env& env);

}  // namespace slotd::events
