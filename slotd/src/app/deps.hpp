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
#include "platform/task_set.hpp"
#include "slotd/src/app/device_wiring.hpp"
#include "slotd/src/apply/apply.hpp"
#include "slotd/src/apply/assign_tracker.hpp"
#include "slotd/src/bus/scheduler.hpp"
#include "slotd/src/bus/scheduler_table.hpp"
#include "slotd/src/config/config.hpp"
#include "slotd/src/events/health.hpp"
#include "slotd/src/hub/event_hub.hpp"
#include "slotd/src/manage/controllers.hpp"
#include "slotd/src/manage/outreach.hpp"
#include "slotd/src/presets/store.hpp"
#include "slotd/src/ptl/pool.hpp"
#include "slotd/src/scenario/engine.hpp"
#include "slotd/src/webhook/deliveries.hpp"
#include "slotd/src/webhook/sender.hpp"
#include "slotd/src/worker/prev_cache.hpp"

namespace slotd::app {

// Tuning: limits of the device path that the configuration does not carry;
// the defaults are the service's, tests shorten them.
struct Tuning {
  bus::Limits bus;  // queue capacities and the scheduler's waits
  // A Modbus connection idle for this long is closed by the pool's timer.
  std::chrono::milliseconds idle_timeout = ptl::kIdleTimeout;
  // How long an ID assignment waits for a unit to answer at one offered ID.
  std::chrono::milliseconds assign_id_wait = std::chrono::seconds(10);
  // Most picking tasks running at once.
  size_t max_tasks = scenario::kMaxRunningTasks;
  // Workers and queue of the reboot requests and reachability probes.
  manage::Outreach::Limits outreach;
};

struct Deps {
  // The live configuration record. Background loops read it under a shared
  // lock of cfg_mu; the configuration and management routes change it in
  // place under the exclusive lock. Copy what a long operation needs
  // (CfgSnapshot) instead of holding the lock across device or Redis I/O.
  config::Config cfg;
  mutable std::shared_mutex cfg_mu;

  std::shared_ptr<platform::redis::Client> rdb;
  // Whether this process drives the devices or stands by (the runner's;
  // null in tests that build the objects without it: always active).
  std::shared_ptr<foundation::Instance> instance;
  std::shared_ptr<foundation::telemetry::Collector> telemetry;
  // Telemetry sending on or off; written by PUT /telemetry, read by the
  // reporter before each report.
  std::atomic<bool> tel_enabled{true};

  // The controller connection pool and the bus scheduler of every
  // controller (the table guards itself).
  std::shared_ptr<ptl::Pool> pool;
  bus::SchedulerTable schedulers;
  // The scheduler loops, so that controllers added or removed at run time
  // start or stop theirs.
  SchedulerLoops scheduler_loops;
  // Serialises saves of the configuration file, each writing the record as
  // it is when its turn comes, so the file never ends older than memory.
  std::mutex save_mu;
  Tuning tuning;
  // Controllers on which an ID-assignment job runs.
  apply::AssignTracker assign;
  // The poller's previous readings; the apply pipeline forgets a unit after
  // writing it.
  worker::PrevCache prev_cache;
  // The apply pipeline, on the parts above. The commands it posts to the
  // schedulers are answered, at the latest, when a scheduler goes; their
  // recordings then find the pipeline closed.
  std::unique_ptr<apply::Pipeline> apply;

  // The event side: the unit health that the poller and the health scanner
  // share, the webhook deliveries with the sender of generic webhooks
  // (`fire` is its callback, handed to the poller, the monitor, the health
  // scanner and the press simulation), and the /ws/events hub.
  std::shared_ptr<events::HealthBook> health;
  std::shared_ptr<webhook::Deliveries> deliveries;
  std::shared_ptr<webhook::Sender> webhooks;
  webhook::Fire fire;
  std::shared_ptr<hub::EventHub> hub;

  // Picking tasks and presets. The engine's runners apply through this
  // record, so the engine comes late: destroyed early, it waits for its
  // runners while everything they use is still there.
  std::unique_ptr<presets::Store> presets;
  std::unique_ptr<scenario::Engine> engine;
  // Controller changes at run time; uses the engine to end the tasks of a
  // controller that goes away, so it comes after it.
  std::unique_ptr<manage::Controllers> controllers;
  // Reboot requests and reachability probes, on workers shared by every
  // request.
  std::unique_ptr<manage::Outreach> outreach;

  // Background jobs started by requests (ID assignment, reboots); declared
  // last so that they are stopped before anything they use goes away.
  platform::TaskSet jobs;

  config::Config CfgSnapshot() const {
    std::shared_lock lock(cfg_mu);
    return cfg;
  }
};

// The service's entry points into its apply pipeline (Deps::apply), for the
// routes and jobs that hold the service's shared objects.
platform::Expected<void> ApplyDesiredState(const platform::Context& ctx, Deps& deps,
                                           std::string_view ip, int64_t unit, bool active,
                                           int64_t number, int64_t sub, std::string_view color);
apply::ApplyControllerResult ApplyController(const platform::Context& ctx, Deps& deps,
                                             std::string_view ip, int64_t sequence,
                                             const std::vector<apply::ApplyUnit>& units);

}  // namespace slotd::app
