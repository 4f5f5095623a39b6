#pragma once
// Deps: the shared objects built once at start-up and handed to the router,
// to every route handler and to the apply pipeline.

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "foundation/telemetry.hpp"
#include "platform/redis.hpp"
#include "slotd/src/api/apply_locks.hpp"
#include "slotd/src/api/assign_tracker.hpp"
#include "slotd/src/bus/scheduler_table.hpp"
#include "slotd/src/config/config.hpp"
#include "slotd/src/ptl/pool.hpp"
#include "slotd/src/worker/prev_cache.hpp"

namespace slotd::api {

struct Deps {
  // The live configuration record. Background loops read it under a shared
  // lock of cfg_mu; the configuration and management routes change it in
  // place under the exclusive lock. Copy what a long operation needs
  // (CfgSnapshot) instead of holding the lock across device or Redis I/O.
  config::Config cfg;
  mutable std::shared_mutex cfg_mu;

  std::shared_ptr<platform::redis::Client> rdb;
  std::shared_ptr<foundation::telemetry::Collector> telemetry;
  // Telemetry sending on or off; written by PUT /telemetry, read by the
  // reporter before each report.
  std::atomic<bool> tel_enabled{true};

  // The controller connection pool and the bus scheduler of every
  // controller (the table guards itself).
  std::shared_ptr<ptl::Pool> pool;
  bus::SchedulerTable schedulers;
  // Controllers on which an ID-assignment job runs.
  AssignTracker assign;
  // The poller's previous readings; the apply pipeline forgets a unit after
  // writing it.
  worker::PrevCache prev_cache;
  // Per-controller locks that serialise snapshot applications.
  ApplyLocks apply_locks;

  // Still to be wired as their parts arrive: the event hub, the scenario
  // engine and the preset store.

  config::Config CfgSnapshot() const {
    std::shared_lock lock(cfg_mu);
    return cfg;
  }
};

}  // namespace slotd::api
