#pragma once
// The request side of a lighthouse's desired state: store it with a fresh
// generation, notify the reconciler and wait until it is applied.

#include <chrono>
#include <map>
#include <string>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "towerd/src/worker/state.hpp"

namespace towerd::worker {

// ApplyDesiredState stores {colors, next generation} as the lighthouse's
// desired state (never over a newer one), publishes the id on the sync
// channel and waits up to timeout for an applied state at least that new.
// Errors: "incr generation: %w", "set desired: %w", "apply timeout" (see
// IsApplyTimeout) or the context's error.
platform::Expected<LighthouseState> ApplyDesiredState(const platform::Context& ctx,
                                                      platform::redis::Client& rdb,
                                                      const std::string& id,
                                                      const std::map<std::string, bool>& colors,
                                                      std::chrono::milliseconds timeout);
bool IsApplyTimeout(const platform::Error& e);

// SetDesiredState stores a desired state and notifies without waiting.
platform::Expected<int64_t> SetDesiredState(const platform::Context& ctx,
                                            platform::redis::Client& rdb, const std::string& id,
                                            const std::map<std::string, bool>& colors);

// CleanStateKeys deletes every desired, applied and generation key.
void CleanStateKeys(const platform::Context& ctx, platform::redis::Client& rdb);

}  // namespace towerd::worker
