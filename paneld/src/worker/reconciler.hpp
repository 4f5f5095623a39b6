#pragma once
// The reconciler writes desired states to the displays. A notification on
// "display:sync" (or the periodic tick, for every display) queues one
// reconcile job on the display's own worker; a display has at most one such
// job queued, so a dead display delays nobody else and no backlog grows
// behind it. The job runs ReconcileDisplay.

#include <chrono>
#include <memory>
#include <string>

#include "foundation/desired_state.hpp"
#include "foundation/device/fleet.hpp"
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
};

platform::Expected<void> RunReconciler(const platform::Context& ctx, const ReconcilerOptions& opts,
                                       platform::redis::Client& rdb, display::Manager& mgr,
                                       AutoClear& auto_clear);

// ReconcileDisplay is one reconciliation of one display, run by a job on the
// display's worker. Everything it records (status, applied state, history,
// auto-clear timer) is written while the display is held registered, so a
// display removed meanwhile keeps no keys.
void ReconcileDisplay(const platform::Context& ctx, platform::redis::Client& rdb,
                      display::Manager& mgr, AutoClear& auto_clear, foundation::device::Device& d);

}  // namespace paneld::worker
