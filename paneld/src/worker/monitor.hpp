#pragma once
// The monitor: every ping interval it probes all displays in parallel by
// reading the brightness register, stores each display's status, reports
// online/offline transitions and slow answers (log and the "displays_fails"
// stream), asks for a reconcile of a display that came back, and keeps the
// display gauges.

#include <chrono>
#include <string>

#include "platform/context.hpp"
#include "platform/error.hpp"

namespace platform::redis {
class Client;
}

namespace paneld::display {
class Manager;
}

namespace paneld::worker {

struct MonitorOptions {
  std::chrono::nanoseconds interval{std::chrono::seconds(2)};
  double slow_threshold_sec = 0.3;
  // The longest a probe waits for a display busy with another operation;
  // a display still busy then keeps its previous status for this cycle.
  std::chrono::milliseconds lock_wait{std::chrono::seconds(2)};
};

platform::Expected<void> RunMonitor(const platform::Context& ctx, const MonitorOptions& opts,
                                    platform::redis::Client& rdb, display::Manager& mgr);

// MonitorCycle is one pass.
void MonitorCycle(const platform::Context& ctx, const MonitorOptions& opts,
                  platform::redis::Client& rdb, display::Manager& mgr);

// CleanStatusKeys deletes every "display:*:status" key.
void CleanStatusKeys(const platform::Context& ctx, platform::redis::Client& rdb);

}  // namespace paneld::worker
