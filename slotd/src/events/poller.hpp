#pragma once
// The poller: reads the units of every controller through the controller's
// bus scheduler (normal queue), stores each reading as the unit's actual
// state, compares it with the previous reading and turns each new press into
// a button event. Every read feeds the unit health.
//
// Each controller has a cycle of its own on its own thread, at the same
// interval, so a controller whose bus is slow or dead never delays another
// controller's presses. Within one controller the units are read one after
// another. With active-first polling most cycles read only the lit units and
// the units without a readable record; a full cycle reads all units at
// most once per full-poll interval. A unit on health back-off is left out
// until its back-off ends.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "slotd/src/events/env.hpp"

namespace slotd::events {

enum class PollMode { kFull, kActiveOnly };

// RunPoller runs until ctx ends and returns its error. The interval is taken
// once at the start (a zero or negative one means the default); controllers
// added or removed at run time get or lose their cycle within an interval.
platform::Expected<void> RunPoller(const platform::Context& ctx, const Env& env);

// UnitsToPoll: the controller's units in a full cycle; in an active-only
// cycle those whose stored record is missing, empty, unreadable or
// "Activated" (all of them when Redis fails).
std::vector<int64_t> UnitsToPoll(const platform::Context& ctx, const Env& env,
                                 const ControllerView& c, PollMode mode);

// PollController runs one cycle of one controller (nothing in demo mode).
void PollController(const platform::Context& ctx, const Env& env, const ControllerView& c,
                    PollMode mode);

}  // namespace slotd::events
