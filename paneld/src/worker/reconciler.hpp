#pragma once
// The reconciler writes desired states to the displays. A notification on
// "display:sync" (or the periodic tick, for every display) schedules the
// display; displays are reconciled concurrently, one job per display at a
// time, and notifications for a display that is busy are merged into one
// more pass, so a dead display delays nobody else and no backlog grows
// behind it.

#include <chrono>
#include <memory>
#include <string>

#include "foundation/desired_state.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"

namespace platform::redis {
class Client;
}

namespace paneld::display {
class Manager;
}

namespace paneld::worker {

class AutoClear;

// KeysOf names the Redis keys and channels of one display's desired state.
foundation::desired::Keys KeysOf(const std::string& ip);

struct ReconcilerOptions {
  std::chrono::nanoseconds interval{std::chrono::seconds(5)};
  // Displays written at the same time at most.
  size_t max_parallel = 32;
};

platform::Expected<void> RunReconciler(const platform::Context& ctx, const ReconcilerOptions& opts,
                                       platform::redis::Client& rdb, display::Manager& mgr,
                                       AutoClear& auto_clear);

// ReconcileDisplay is one reconciliation of one display.
void ReconcileDisplay(const platform::Context& ctx, platform::redis::Client& rdb,
                      display::Manager& mgr, AutoClear& auto_clear, const std::string& ip);

}  // namespace paneld::worker
