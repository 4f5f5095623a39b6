#pragma once
// The relay monitor: probes every registered board each period as a job on
// the board's own worker (the device kit's status monitor), then records the
// cycle: the boards' status keys and gauges, boards that go offline in the
// failure stream, a sync notification for every lighthouse of a board that
// returns, and the board's address on the status channel whenever its
// reachability changes. A board whose worker is still busy with an earlier
// probe or a long switch keeps its old status this cycle. One task; its
// cycles never overlap.

#include <chrono>
#include <memory>
#include <vector>

#include "foundation/device/status_monitor.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "towerd/src/worker/env.hpp"

namespace towerd::worker {

// CleanStatusKeys deletes every "relay:*:status" left by an earlier run, so
// that old statuses never produce transitions. Runs before the tasks start.
void CleanStatusKeys(const platform::Context& ctx, platform::redis::Client& rdb);

// RecordCycle stores one cycle's probe results (boards still registered
// only) and sets the gauges.
void RecordCycle(const platform::Context& ctx, const Env& env,
                 const std::vector<foundation::device::ProbeResult>& results);

// SetTotals sets relays_total and lighthouses_total from the registry.
void SetTotals(const config::Registry& reg);

// NewMonitor: a probe of every board each period; a cycle waits for its
// probes up to probe_wait.
std::unique_ptr<foundation::device::StatusMonitor> NewMonitor(foundation::device::Fleet& fleet,
                                                              foundation::device::Driver& driver,
                                                              const Env& env,
                                                              std::chrono::nanoseconds period,
                                                              std::chrono::nanoseconds probe_wait);

// RunMonitor runs it until ctx ends; returns ctx's error.
platform::Expected<void> RunMonitor(const platform::Context& ctx,
                                    foundation::device::StatusMonitor& m);

}  // namespace towerd::worker
