#pragma once
// Building the device side of the service at start-up (and for controllers
// added at run time): the connection pool's endpoints and one bus scheduler
// per controller, with the service's metrics.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/context.hpp"

#include "slotd/src/bus/scheduler.hpp"
#include "slotd/src/ptl/conn.hpp"

namespace platform {
class TaskGroup;
}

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

// SchedulerLoops runs the loop of every controller's scheduler in the
// service's task group, each under a context of its own, so that a
// controller removed at run time has its loop stopped (its queued commands
// fail) while the others go on.
class SchedulerLoops {
 public:
  // Attach names the group loops run in; Go before Attach does nothing.
  void Attach(platform::TaskGroup* group);
  // Go starts the loop of s, stopping an earlier loop of the same IP.
  void Go(const std::shared_ptr<bus::Scheduler>& s);
  void Stop(const std::string& ip);

 private:
  std::mutex mu_;
  platform::TaskGroup* group_ = nullptr;
  std::map<std::string, platform::Context> stops_;
};

}  // namespace slotd::app
