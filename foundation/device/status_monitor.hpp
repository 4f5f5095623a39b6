#pragma once
// StatusMonitor: every interval, one probe job per device on the device's
// worker, then one record of the results by the service (status keys,
// transitions, gauges). The monitor holds no thread per device: it posts the
// probes and waits once, for all of them or until probe_wait has passed.
//
// A device whose previous probe has not finished (its worker is busy with a
// long write, or the device does not answer) gets no new probe and no
// result this cycle: it keeps its old status. A probe that finishes after
// its cycle was recorded is recorded with the next cycle. Results of devices
// removed meanwhile are left out, and the service's Record writes under
// Device::Hold, so a removed device's status is never written again.
//
// mu_ guards the in-flight set and the finished results.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/device/fleet.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"

namespace foundation::device {

struct ProbeResult {
  DevicePtr device;
  bool ok = false;
  std::chrono::nanoseconds elapsed{0};  // from the probe's start on the worker
  platform::Error error;                // when !ok
};

struct MonitorOptions {
  std::chrono::nanoseconds interval{std::chrono::seconds(2)};
  // How long a cycle waits for its probes. A probe must start within this
  // time too, or it is dropped.
  std::chrono::nanoseconds probe_wait{std::chrono::seconds(5)};
};

class StatusMonitor {
 public:
  // Probe runs on the device's worker (default: the driver's Probe through
  // WithConn).
  using Probe = std::function<platform::Expected<void>(const platform::Context& ctx, Device& d)>;
  // Record gets the results of the cycle (registry order) and every device
  // registered at the cycle's start.
  using Record =
      std::function<void(const platform::Context& ctx, const std::vector<ProbeResult>& results,
                         const std::vector<DevicePtr>& devices)>;

  StatusMonitor(Fleet& fleet, Driver& driver, MonitorOptions opts, Record record, Probe probe = {});
  StatusMonitor(const StatusMonitor&) = delete;
  StatusMonitor& operator=(const StatusMonitor&) = delete;

  // Cycle probes and records once.
  void Cycle(const platform::Context& ctx);
  // Run cycles at once and then every interval (ticks that fall due during
  // a long cycle collapse into one) until ctx ends; returns ctx's error.
  platform::Expected<void> Run(const platform::Context& ctx);

 private:
  Fleet& fleet_;
  const MonitorOptions opts_;
  const Record record_;
  const Probe probe_;

  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::set<const Device*> in_flight;
    struct Finished {
      std::weak_ptr<Device> who;  // tells a device from a later one at the same address
      ProbeResult result;
    };
    std::map<const Device*, Finished> finished;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace foundation::device
