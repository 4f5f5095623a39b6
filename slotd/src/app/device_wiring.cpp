#include "slotd/src/app/device_wiring.hpp"

#include "slotd/src/app/deps.hpp"
#include "slotd/src/config/config.hpp"
#include "slotd/src/metrics/metrics.hpp"

namespace slotd::app {

std::vector<ptl::Endpoint> Endpoints(const config::Config& cfg) {
  std::vector<ptl::Endpoint> out;
  out.reserve(cfg.controllers.size());
  for (const auto& c : cfg.controllers) out.push_back({c.ip, c.port});
  return out;
}

std::chrono::milliseconds ModbusTimeout(const config::Config& cfg) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(cfg.modbus_timeout);
}

bus::Metrics BusMetrics() {
  const auto& m = metrics::Get();
  return {&m.modbus_requests_total, &m.modbus_request_duration_seconds, &m.ptl_bus_queue_length};
}

std::shared_ptr<bus::Scheduler> NewScheduler(Deps& deps, const std::string& ip) {
  std::chrono::nanoseconds delay;
  {
    std::shared_lock lock(deps.cfg_mu);
    delay = deps.cfg.broadcast_delay;
  }
  return std::make_shared<bus::Scheduler>(ip, *deps.pool, delay, BusMetrics(), deps.tuning.bus);
}

}  // namespace slotd::app
