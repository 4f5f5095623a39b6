#pragma once
// Building the device side of the service at start-up (and for controllers
// added at run time): the connection pool's endpoints and one bus scheduler
// per controller, with the service's metrics.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "slotd/src/bus/scheduler.hpp"
#include "slotd/src/ptl/conn.hpp"

namespace slotd::config {
struct Config;
}

namespace slotd::app {

struct Deps;

std::vector<ptl::Endpoint> Endpoints(const config::Config& cfg);
std::chrono::milliseconds ModbusTimeout(const config::Config& cfg);
// BusMetrics: the scheduler metrics of the process-wide registry.
bus::Metrics BusMetrics();
// NewScheduler builds (does not start) the scheduler of one controller with
// the configured broadcast delay and the service's bus limits.
std::shared_ptr<bus::Scheduler> NewScheduler(Deps& deps, const std::string& ip);

}  // namespace slotd::app
