#pragma once
// The request side of lighthouses' desired states: store them with fresh
// generations, notify the reconciler and wait until they are applied. Any
// number of lighthouses costs two Redis round trips to store and one
// subscription to wait on, with one deadline; no thread waits per
// lighthouse.

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "towerd/src/worker/env.hpp"
#include "towerd/src/worker/state.hpp"

namespace towerd::worker {

struct NewLighthouseState {
  std::string id;
  std::map<std::string, bool> colors;
};

// ApplyStates stores {colors, next generation} as each lighthouse's desired
// state (never over a newer one), publishes its id on the sync channel and
// waits until the deadline for applied states at least that new. Per state,
// in order: the applied state, or "incr generation: %w", "set desired: %w",
// "apply timeout" (see IsApplyTimeout), "unknown lighthouse" (removed from
// the configuration meanwhile) or the context's error.
std::vector<platform::Expected<LighthouseState>> ApplyStates(
    const platform::Context& ctx, const Env& env, const std::vector<NewLighthouseState>& states,
    platform::Clock::time_point deadline);
bool IsApplyTimeout(const platform::Error& e);

// SetDesiredState stores a desired state and notifies without waiting;
// nothing for a lighthouse that is not configured.
platform::Expected<void> SetDesiredState(const platform::Context& ctx, const Env& env,
                                         const std::string& id,
                                         const std::map<std::string, bool>& colors);

// CleanStateKeys deletes every desired, applied and generation key.
void CleanStateKeys(const platform::Context& ctx, platform::redis::Client& rdb);

}  // namespace towerd::worker
