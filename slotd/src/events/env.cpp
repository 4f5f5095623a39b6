/*
 * Gives the background loops short reads of the live configuration. Each reader of the settings
 * holds cfg_mu shared while it copies values out, so results outlast a configuration change, but
 * two calls may see different settings. cfg and cfg_mu must be set, as neither is tested.
 */
#include "slotd/src/events/env.hpp"

#include <mutex>

#include "slotd/src/events/health.hpp"
#include "slotd/src/events/intervals.hpp"

namespace slotd::events {

std::optional<ControllerView> ViewOf(const Env& env, const std::string& ip) {
  std::shared_lock lock(*env.cfg_mu);
  for (const auto& c : env.cfg->controllers) {
    // If an IP is listed twice, the first entry wins.
    if (c.ip != ip) continue;
    ControllerView v;
    v.ip = c.ip;
    v.port = c.port;
    v.units = c.AllIDs();
    v.device_type = c.device_type;
    v.demo = env.cfg->demo;
    v.active_first = env.cfg->active_first_polling;
    v.full_poll_interval = env.cfg->full_poll_interval;
    return v;
  }
  return std::nullopt;
}

std::vector<std::string> ControllerIPs(const Env& env) {
  std::shared_lock lock(*env.cfg_mu);
  std::vector<std::string> out;
  out.reserve(env.cfg->controllers.size());
  for (const auto& c : env.cfg->controllers) out.push_back(c.ip);
  return out;
}

bool Demo(const Env& env) {
  std::shared_lock lock(*env.cfg_mu);
  return env.cfg->demo;
}

HealthLimits Limits(const Env& env) {
  std::shared_lock lock(*env.cfg_mu);
  HealthLimits l;
  l.degrade = env.cfg->unit_degrade_threshold;
  l.unreachable = env.cfg->unit_unreachable_threshold;
  // A dead unit is tried again about once per monitor interval.
  l.backoff = env.cfg->monitor_interval > std::chrono::nanoseconds::zero()
                  ? env.cfg->monitor_interval
                  : std::chrono::nanoseconds(kDefaultMonitorInterval);
  return l;
}

}  // namespace slotd::events

namespace slotd::events {
platform::Error StopError(const platform::Context& ctx) {
  // The fallback ensures an error is returned even when Err() is empty.
  return ctx.Err().value_or(platform::Error("context canceled", platform::ErrorKind::kCanceled));
}
}  // namespace slotd::events
