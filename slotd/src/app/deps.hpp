#pragma once
// Deps: the shared objects built once at start-up and handed to the router,
// to every route handler and to the apply pipeline.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "foundation/telemetry.hpp"
#include "platform/redis.hpp"
#include "slotd/src/apply/apply_locks.hpp"
#include "slotd/src/apply/assign_tracker.hpp"
#include "slotd/src/bus/scheduler.hpp"
#include "slotd/src/bus/scheduler_table.hpp"
#include "slotd/src/config/config.hpp"
#include "slotd/src/presets/store.hpp"
#include "slotd/src/scenario/engine.hpp"
#include "slotd/src/ptl/pool.hpp"
#include "slotd/src/worker/prev_cache.hpp"

namespace slotd::app {

// Tuning: limits of the device path that the configuration does not carry;
// the defaults are the service's, tests shorten them.
struct Tuning {
  bus::Limits bus;  // queue capacities and the scheduler's waits
  // A Modbus connection idle for this long is closed by the pool's timer.
  std::chrono::milliseconds idle_timeout = ptl::kIdleTimeout;
};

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
  Tuning tuning;
  // Controllers on which an ID-assignment job runs.
  apply::AssignTracker assign;
  // The poller's previous readings; the apply pipeline forgets a unit after
  // writing it.
  worker::PrevCache prev_cache;
  // Per-controller locks that serialise snapshot applications.
  apply::ApplyLocks apply_locks;

  // Still to be wired as its part arrives: the event hub.

  // Picking tasks and presets. The engine's runners apply through this
  // record, so the engine stays the last member: destroyed first, it waits
  // for its runners while everything they use is still there.
  std::unique_ptr<presets::Store> presets;
  std::unique_ptr<scenario::Engine> engine;

  config::Config CfgSnapshot() const {
    std::shared_lock lock(cfg_mu);
    return cfg;
  }
};

}  // namespace slotd::app
