#pragma once
// Reconciler: turns "this item may be out of date" into jobs on the devices'
// workers. A notification on the sync channel names an item (a display, a
// lighthouse); the service maps it to its device (a display is its own
// device, lighthouses share their relay board). Each device has at most one
// reconcile job queued: notifications that arrive while one is queued join
// it, notifications that arrive while it runs queue exactly one more. Every
// tick visits every item. The reconciler itself never waits for a device,
// so a dead device costs its own queue and nothing else.
//
// The job hands the items to the service's Reconcile in the order they were
// first notified; what reconciling means (read the desired and applied
// states, write the device, record the result) is the service's.
//
// Thread-safe; Shared::mu guards the pending table.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/device/fleet.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"

namespace platform::redis {
class Client;
}

namespace foundation::device {

struct ReconcilerOptions {
  std::string sync_channel;
  std::chrono::nanoseconds interval{std::chrono::seconds(5)};
  // How long a queued job may wait for its turn before it is dropped (the
  // next tick queues the device again).
  std::chrono::nanoseconds job_deadline{std::chrono::seconds(60)};
  std::string subscribe_failed = "reconciler subscribe failed";
  // Debug log of each notification ("reconciler sync notification") with
  // the payload under this attribute name.
  std::string item_attribute = "ip";
};

class Reconciler {
 public:
  // DeviceOf names the device of an item; empty: no registered device.
  using DeviceOf = std::function<std::string(const std::string& item)>;
  // Items lists every (device, item) a tick visits, in order.
  using Items = std::function<std::vector<std::pair<std::string, std::string>>()>;
  // Reconcile runs on the device's worker.
  using Reconcile = std::function<void(const platform::Context& ctx, Device& d,
                                       const std::vector<std::string>& items)>;
  // Unknown handles a notified item that has no device (on the loop's thread).
  using Unknown = std::function<void(const platform::Context& ctx, const std::string& item)>;

  Reconciler(Fleet& fleet, ReconcilerOptions opts, DeviceOf device_of, Items items,
             Reconcile reconcile, Unknown unknown = {});
  Reconciler(const Reconciler&) = delete;
  Reconciler& operator=(const Reconciler&) = delete;

  // Notify schedules the item's device. Never waits for a device.
  void Notify(const platform::Context& ctx, const std::string& item);
  // NotifyDevice schedules an item of a known device.
  void NotifyDevice(const std::string& device, const std::string& item);
  // Tick schedules every item.
  void Tick();

  // Run listens on the sync channel and ticks every interval (the first
  // tick after one interval) until ctx ends; returns ctx's error.
  platform::Expected<void> Run(const platform::Context& ctx, platform::redis::Client& rdb);

  // Queued counts the devices with a reconcile job queued (not yet running).
  size_t Queued() const;

  // Close drops what is queued: jobs that have not started do nothing.
  // Run closes when it returns; the destructor closes too.
  void Close();
  ~Reconciler() { Close(); }

 private:
  struct Pending {
    std::vector<std::string> items;
    std::set<std::string> seen;
  };
  // Shared: what the posted jobs use, kept alive by them (a job may run
  // after the reconciler is gone; it then finds it closed).
  struct Shared {
    std::mutex mu;
    std::map<std::string, Pending> pending;  // devices with a job queued
    bool closed = false;
    Reconcile reconcile;
  };

  Fleet& fleet_;
  const ReconcilerOptions opts_;
  const DeviceOf device_of_;
  const Items items_;
  const Unknown unknown_;
  const std::shared_ptr<Shared> shared_;
};

}  // namespace foundation::device
