#pragma once
// Deps: the shared objects of the service, made once at start and handed to
// the routes and the background tasks. Each object guards itself; the record
// below names the two locks that guard configuration changes.

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "foundation/telemetry.hpp"
#include "paneld/src/config/config.hpp"
#include "paneld/src/demo/engine.hpp"
#include "paneld/src/display/manager.hpp"
#include "paneld/src/hub/hub.hpp"
#include "paneld/src/scanner/scanner.hpp"
#include "paneld/src/worker/auto_clear.hpp"
#include "platform/redis.hpp"

namespace paneld::app {

struct Deps {
  // The configuration as loaded. Read-only after start except
  // telemetry_enabled, which is read and written under tel_mu.
  config::Config cfg;
  mutable std::shared_mutex tel_mu;
  // Held from a change of the display list through the list snapshot to the
  // file write, so concurrent saves never write an older list last.
  std::mutex save_mu;

  std::shared_ptr<platform::redis::Client> rdb;
  // Whether this process drives the devices or stands by (the runner's;
  // null in tests that build the objects without it: always active).
  std::shared_ptr<foundation::Instance> instance;
  std::shared_ptr<foundation::telemetry::Collector> collector;  // may be null in tests
  std::atomic<bool> tel_enabled{true};
  // Before mgr: the displays' jobs use it until the manager has stopped them.
  std::unique_ptr<worker::AutoClear> auto_clear;
  std::unique_ptr<display::Manager> mgr;
  std::unique_ptr<hub::Hub> hub;
  std::unique_ptr<scanner::Scanner> scanner;
  std::unique_ptr<demo::Engine> demo;  // after rdb and mgr: its last clearing uses both
};

}  // namespace paneld::app
