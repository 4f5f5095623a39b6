#pragma once
// Clearing: every unit of a controller switched off at once with one
// broadcast, and marked off in Redis.

#include <string_view>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "slotd/src/apply/apply.hpp"

namespace slotd::apply {

// clearController switches every unit of a controller off with one
// broadcast and marks them off in Redis; refused with "assign_ids is running
// on this controller" while an ID assignment runs. A failed broadcast is
// logged "clear failed" and the units are still marked off.
platform::Expected<void> clearController(const platform::Context& ctx, Deps& deps,
                                         std::string_view ip);

// broadcastClear: the clear write to every unit of the controller, refused
// at the bus when an ID assignment has started meanwhile.
platform::Expected<void> broadcastClear(Deps& deps, bus::Scheduler& s);

// resetControllerState marks every unit of the controller switched off in
// Redis and drops their soft-press overlays; errors ignored.
void resetControllerState(const platform::Context& ctx, platform::redis::Client& rdb,
                          const config::Config& cfg, std::string_view ip);

}  // namespace slotd::apply
