#pragma once
// The reconciler: switches board outputs until every lighthouse's applied
// state has caught up with its desired state. The device kit queues at most
// one reconcile job per board on the board's own worker, with the board's
// lighthouses in the order they were notified; the job switches them one
// after another on the board's kept-open connection. After the first
// exchange the board does not answer, the job only applies lighthouses that
// need no exchange with it (the others are tried again on the next tick), so
// a dead board costs one time-out per pass, delays nothing but its own
// lighthouses, and its probes still get their turn.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "foundation/device/reconciler.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "towerd/src/worker/env.hpp"

namespace towerd::worker {

// ReconcileBoard runs on the board's worker: one pass over the given
// lighthouses of that board.
void ReconcileBoard(const platform::Context& ctx, const Env& env, foundation::device::Device& board,
                    const std::vector<std::string>& ids);

// NewReconciler wires the kit's reconciler to towerd's registry: a sync
// notification names a lighthouse, whose board gets the job; every period
// visits every lighthouse.
std::unique_ptr<foundation::device::Reconciler> NewReconciler(foundation::device::Fleet& fleet,
                                                              const Env& env,
                                                              std::chrono::nanoseconds period);

// RunReconciler runs it until ctx ends; returns ctx's error.
platform::Expected<void> RunReconciler(const platform::Context& ctx,
                                       foundation::device::Reconciler& r,
                                       platform::redis::Client& rdb);

}  // namespace towerd::worker
