#pragma once
// The monitor: every ping interval one probe job per display, on the
// display's own worker, reading the brightness register; then it stores each
// display's status, reports online/offline transitions and slow answers
// (log and the "displays_fails" stream), asks for a reconcile of a display
// that came back, and keeps the display gauges. A display whose worker is
// still busy (a long write, a previous probe of a dead display) keeps its
// previous status for that cycle.

#include <chrono>
#include <string>
#include <vector>

#include "foundation/device/status_monitor.hpp"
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
};

platform::Expected<void> RunMonitor(const platform::Context& ctx, const MonitorOptions& opts,
                                    platform::redis::Client& rdb, display::Manager& mgr);

// RecordCycle stores one cycle's results (see the file comment).
void RecordCycle(const platform::Context& ctx, const MonitorOptions& opts,
                 platform::redis::Client& rdb,
                 const std::vector<foundation::device::ProbeResult>& results, size_t displays);

// CleanStatusKeys deletes every "display:*:status" key.
void CleanStatusKeys(const platform::Context& ctx, platform::redis::Client& rdb);

}  // namespace paneld::worker
