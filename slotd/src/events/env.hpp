#pragma once
// Env: what the background event loops (poller, health scanner, controller
// monitor) share with the rest of the service. Everything is owned
// elsewhere (by Deps) and outlives the loops; the configuration is read
// under a shared lock of cfg_mu, a little at a time.

#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "slotd/src/config/config.hpp"
#include "slotd/src/webhook/fire.hpp"

namespace platform::redis {
class Client;
}
namespace slotd::bus {
class SchedulerTable;
}
namespace slotd::worker {
class PrevCache;
}

namespace slotd::events {

class HealthBook;
struct HealthLimits;

struct Env {
  const config::Config* cfg = nullptr;
  std::shared_mutex* cfg_mu = nullptr;
  platform::redis::Client* rdb = nullptr;
  bus::SchedulerTable* schedulers = nullptr;
  worker::PrevCache* cache = nullptr;
  HealthBook* health = nullptr;
  // Counts one failed device exchange in the usage counters (may be empty).
  std::function<void()> count_modbus_error;
  // The generic webhook sender (may be empty).
  webhook::Fire fire;
};

// ControllerView: what one cycle needs of a controller and of the settings,
// read under one shared lock.
struct ControllerView {
  std::string ip;
  int64_t port = 0;
  std::vector<int64_t> units;
  std::string device_type;
  bool demo = false;
  bool active_first = true;
  std::chrono::nanoseconds full_poll_interval{0};
};

// ViewOf: none when the controller is no longer configured.
std::optional<ControllerView> ViewOf(const Env& env, const std::string& ip);
// ControllerIPs: the configured controllers, in configuration order.
std::vector<std::string> ControllerIPs(const Env& env);
bool Demo(const Env& env);
HealthLimits Limits(const Env& env);

}  // namespace slotd::events

namespace slotd::events {
// StopError: the error a loop returns when its context has ended.
platform::Error StopError(const platform::Context& ctx);
}  // namespace slotd::events
