#pragma once
// The health scanner: when "health_scan_interval_sec" is positive, reads
// register 0 of every unit of every controller at that period (one task per
// controller, units one after another, on the normal queue) and records each
// read in the shared unit health. A unit on health back-off is left out until
// its back-off ends. Off when the period is 0 (or negative, with a warning).

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "slotd/src/events/env.hpp"

namespace slotd::events {

platform::Expected<void> RunHealthScanner(const platform::Context& ctx, const Env& env);

// RunHealthScan: one scan (nothing in demo mode).
void RunHealthScan(const platform::Context& ctx, const Env& env);

}  // namespace slotd::events
