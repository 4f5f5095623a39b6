#pragma once
// Deps: the objects towerd's tasks and routes share, created once at
// start-up and alive until the process ends.

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "foundation/device/fleet.hpp"
#include "foundation/device/reconciler.hpp"
#include "foundation/device/status_monitor.hpp"
#include "foundation/telemetry.hpp"
#include "platform/redis.hpp"
#include "towerd/src/config/config.hpp"
#include "towerd/src/config/registry.hpp"
#include "towerd/src/demo/engine.hpp"
#include "towerd/src/relay/client.hpp"
#include "towerd/src/worker/env.hpp"

namespace platform::http {
class WsHub;
}

namespace towerd::app {

struct Deps {
  // The configuration record. Its relay list and telemetry fields change at
  // run time under cfg_mu (writers: POST /config, PUT /telemetry); every
  // other field is fixed after start-up. A configuration change holds cfg_mu
  // from the registry reload through the file write, so the registry, the
  // record and the file always agree.
  config::Config cfg;
  mutable std::shared_mutex cfg_mu;

  std::shared_ptr<platform::redis::Client> rdb;
  // Whether this process drives the devices or stands by (the runner's;
  // null in tests that build the objects without it: always active).
  std::shared_ptr<foundation::Instance> instance;
  std::shared_ptr<foundation::telemetry::Collector> collector;
  config::Registry reg;
  std::unique_ptr<relay::Client> relay;
  std::atomic<bool> tel_enabled{true};
  std::shared_ptr<platform::http::WsHub> hub;

  // The boards: one worker each, following the registry. Declared after
  // what their jobs use and before what queues jobs on them, so the fleet
  // is destroyed (every worker joined) before the former and after the
  // latter. keys_mu: see worker::Env.
  std::shared_mutex keys_mu;
  std::unique_ptr<worker::Env> env;
  std::unique_ptr<relay::Driver> driver;
  std::unique_ptr<foundation::device::Reconciler> reconciler;
  std::unique_ptr<foundation::device::StatusMonitor> monitor;
  std::unique_ptr<foundation::device::Fleet> fleet;
  std::unique_ptr<demo::Engine> demo;

  std::vector<config::RelayConfig> RelaysSnapshot() const {
    std::shared_lock lock(cfg_mu);
    return cfg.relays;
  }
};

}  // namespace towerd::app
