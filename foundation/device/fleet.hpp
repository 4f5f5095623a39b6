#pragma once
// Fleet: the registered devices of a service, key -> Device, in the order
// they were registered. Each Device owns its serial Worker and its driver
// connection; everything done to a device runs as a job on its worker.
//
// Removal never waits for a device's job: it takes the device out of the
// table, marks it removed (waiting only for Redis writes already holding the
// device, which never include device I/O), stops its worker (the queue is
// dropped, the running job's context ends) and returns. A job of a removed
// device ends without writing anything: every write of a device's keys
// happens under Device::Hold, which fails once the device is removed. The
// stopped worker's thread is joined later, when it has ended, by the fleet
// (reaped on later changes and at destruction), so no thread outlives the
// fleet.
//
// Locks: mu_ guards the table and the retired list, held for lookups and
// updates only. A device's hold lock (keys_mu_) is never taken under mu_.

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "foundation/device/driver.hpp"
#include "foundation/device/worker.hpp"

namespace foundation::device {

class Device {
 public:
  using Op = std::function<platform::Expected<void>(Connection&)>;

  Device(std::string key, std::any settings, Driver& driver);
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const std::string& Key() const { return key_; }
  Worker& Jobs() { return worker_; }
  const Worker& Jobs() const { return worker_; }
  std::any Settings() const;

  // Hold keeps the device registered while the caller writes its Redis keys
  // (a short Redis exchange, never device I/O): nullopt once it is removed.
  using Holder = std::shared_lock<std::shared_mutex>;
  std::optional<Holder> Hold() const;
  bool Removed() const { return removed_.load(); }

  // WithConn runs op on the device's connection, connecting first when
  // there is none; a failure drops the connection and follows the driver's
  // reconnect policy. Only from a job on this device's worker.
  platform::Expected<void> WithConn(const platform::Context& ctx, const Op& op);
  // Connected: a connection is open (a hint; it may drop at any time).
  bool Connected() const { return connected_.load(); }
  // Disconnect closes the connection; only from a job on this device's
  // worker, or after the worker has finished.
  void Disconnect();

 private:
  friend class Fleet;
  void markRemoved();

  const std::string key_;
  Driver& driver_;
  mutable std::mutex settings_mu_;
  std::any settings_;
  mutable std::shared_mutex keys_mu_;
  std::atomic<bool> removed_{false};
  std::unique_ptr<Connection> conn_;  // the worker's thread only
  std::atomic<bool> connected_{false};
  Worker worker_;
};

using DevicePtr = std::shared_ptr<Device>;

class Fleet {
 public:
  explicit Fleet(Driver& driver) : driver_(driver) {}
  ~Fleet();  // stops every worker and waits for its thread
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  // Add registers a device at the end of the order; nullptr when the key is
  // already registered (or the fleet stopped).
  DevicePtr Add(const std::string& key, std::any settings);
  // Remove: see the file comment. False when the key is not registered.
  bool Remove(const std::string& key);

  DevicePtr Get(const std::string& key) const;
  bool Has(const std::string& key) const { return Get(key) != nullptr; }
  std::vector<DevicePtr> List() const;
  size_t Size() const;

  // Run posts op (through WithConn) as a job on the device's worker; done
  // gets its result, or why it did not run ("device removed", the deadline,
  // the caller's context). Errors from Run itself mean done is never called:
  // an unknown key (kind kNotFound, "unknown device %s"), a removed device
  // or a worker thread that could not start.
  platform::Expected<void> Run(const platform::Context& caller, const std::string& key,
                               platform::Clock::time_point deadline, Device::Op op,
                               std::function<void(platform::Expected<void>)> done);
  // Call runs op like Run and waits for its result. When the deadline (or
  // the caller's cancellation) comes before the job has started, the job is
  // dropped and Call fails at once ("device job: deadline exceeded", kind
  // kDeadline); a job that has started is waited for, since op may refer to
  // the caller's state: op must end soon after the deadline its context
  // carries (the transport's time-outs bound a single exchange).
  platform::Expected<void> Call(const platform::Context& caller, const std::string& key,
                                platform::Clock::time_point deadline, const Device::Op& op);

  // Stop stops every worker, waits for their threads and closes every
  // connection; onClosed is told each key whose connection was open. Later
  // Adds fail. Idempotent.
  void Stop(const std::function<void(const std::string& key)>& on_closed = {});

  // Threads counts the devices (registered or removed) whose worker thread
  // has not been joined yet.
  size_t Threads() const;

 private:
  void reapLocked();

  Driver& driver_;
  mutable std::mutex mu_;
  std::vector<DevicePtr> order_;
  std::map<std::string, DevicePtr> table_;
  std::vector<DevicePtr> retired_;  // removed, thread not yet joined
  bool stopped_ = false;
};

}  // namespace foundation::device
