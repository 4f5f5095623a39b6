#pragma once
// Deps: the shared objects built once at start-up and handed to the router,
// to every route handler and to the apply pipeline.

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "foundation/telemetry.hpp"
#include "platform/redis.hpp"
#include "slotd/src/config/config.hpp"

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

  // Still to be wired as their parts arrive: the controller connection
  // pool, the scheduler table, the event hub, the ID-assignment tracker,
  // the scenario engine, the preset store, the previous-poll cache and the
  // per-controller apply locks.

  config::Config CfgSnapshot() const {
    std::shared_lock lock(cfg_mu);
    return cfg;
  }
};

}  // namespace slotd::api
