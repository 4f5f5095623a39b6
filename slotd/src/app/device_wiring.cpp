/*
 * Turns the configuration into pool endpoints and bus schedulers, and runs each scheduler's loop
 * under a context that can be cancelled by IP. Attach must come before Go, which otherwise starts
 * nothing. One mutex guards the group pointer and the table of contexts.
 */
#include "slotd/src/app/device_wiring.hpp"

#include "platform/task_group.hpp"
#include "slotd/src/app/deps.hpp"
#include "slotd/src/config/config.hpp"
#include "slotd/src/metrics/metrics.hpp"

namespace slotd::app {

std::vector<ptl::Endpoint> Endpoints(const config::Config& cfg) {
  std::vector<ptl::Endpoint> out;
  out.reserve(cfg.controllers.size());
  for (const auto& c : cfg.controllers) out.push_back({c.ip, c.port, c.device_type});
  return out;
}

std::chrono::milliseconds ModbusTimeout(const config::Config& cfg) {
  // The cast drops any fraction of a millisecond: 1.5 ms would become 1 ms.
  return std::chrono::duration_cast<std::chrono::milliseconds>(cfg.modbus_timeout);
}

bus::Metrics BusMetrics() {
  const auto& m = metrics::Get();
  return {&m.modbus_requests_total, &m.modbus_request_duration_seconds, &m.ptl_bus_queue_length};
}

// Takes cfg_mu itself, so the caller must not hold it, and needs deps.pool built. The delay is
// copied: a later configuration change does not reach this scheduler.
std::shared_ptr<bus::Scheduler> NewScheduler(Deps& deps, const std::string& ip) {
  std::chrono::nanoseconds delay;
  {
    std::shared_lock lock(deps.cfg_mu);
    delay = deps.cfg.broadcast_delay;
  }
  return std::make_shared<bus::Scheduler>(ip, *deps.pool, delay, BusMetrics(), deps.tuning.bus);
}

void SchedulerLoops::Attach(platform::TaskGroup* group) {
  std::lock_guard lock(mu_);
  group_ = group;
}

void SchedulerLoops::Go(const std::shared_ptr<bus::Scheduler>& s) {
  std::lock_guard lock(mu_);
  if (!group_) return;
  // Cancelled before its entry is overwritten, since afterwards Stop could no longer reach the
  // earlier loop.
  if (auto it = stops_.find(s->IP()); it != stops_.end()) it->second.Cancel();
  auto parent = group_->Ctx();
  auto own = platform::Context::WithCancel(parent);
  stops_.insert_or_assign(s->IP(), own);
  group_->Go("scheduler " + s->IP(), [s, own, parent](const platform::Context&) {
    auto r = s->Run(own);
    // A loop stopped for its controller alone is no failure of the service.
    if (!r && own.Done() && !parent.Done()) return platform::Expected<void>{};
    return r;
  });
}

// Only signals the loop and does not wait for it to end; an unknown IP is ignored.
void SchedulerLoops::Stop(const std::string& ip) {
  std::lock_guard lock(mu_);
  if (auto it = stops_.find(ip); it != stops_.end()) {
    it->second.Cancel();
    stops_.erase(it);
  }
}

}  // namespace slotd::app
