#pragma once
// Manager is the one face of the displays: the registry of configured
// displays coupled with the device fleet (one serial worker per display,
// owning its Modbus connection), plus an error hook called once for every
// failed operation (the usage counters' Modbus error count).
//
// Every operation on a display runs as a job on that display's worker, so
// operations on one display never overlap while a dead display costs only
// its own queue. Addresses are normalised on the way in (config::NormalizeIP),
// so one display never has two spellings, two workers and interleaved writes.
//
// Invariant: a display in the registry is in the fleet; Add and Remove keep
// both in step under add_mu_. Removal never waits for a display's job (the
// fleet's Remove), so it holds add_mu_ only for table updates.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/device/fleet.hpp"
#include "paneld/src/config/address.hpp"
#include "paneld/src/config/registry.hpp"
#include "paneld/src/display/driver.hpp"

namespace paneld::display {

// How long a route's job on a display may take, from the request on.
inline constexpr std::chrono::seconds kRouteJobDeadline{15};

class Manager {
 public:
  using Op = std::function<Expected<void>(Conn&)>;

  // Registers the displays and starts one background connection attempt per
  // display ("modbus initial connect failed" when it fails).
  explicit Manager(const std::vector<config::Display>& displays, DriverOptions opts = {});
  ~Manager();  // stops every worker and waits for its thread
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void SetOnError(std::function<void()> hook);

  // "display already exists" when the (normalised) IP is registered.
  Expected<void> AddDisplay(const std::string& ip, int64_t port);
  bool RemoveDisplay(const std::string& ip);
  std::vector<config::Display> List() const { return registry_.List(); }
  bool Has(const std::string& ip) const { return registry_.Has(config::NormalizeIP(ip)); }
  size_t Size() const { return registry_.Size(); }

  // WithClient runs op as a job on the display's worker and waits until it
  // is done or the deadline passes. Errors: "modbus: unknown display %s",
  // the connection's or op's error, "device job: deadline exceeded".
  Expected<void> WithClient(const platform::Context& ctx, const std::string& ip, const Op& op,
                            platform::Clock::time_point deadline);
  // OnDevice runs op from a job already on the display's worker (the
  // reconciler's, the monitor's).
  Expected<void> OnDevice(const platform::Context& ctx, foundation::device::Device& d,
                          const Op& op);
  // Failed calls the error hook once.
  void Failed();

  foundation::device::Fleet& Devices() { return fleet_; }
  DisplayDriver& Driver() { return driver_; }
  // CloseAll stops every worker and closes every connection ("modbus
  // closed" for each that was open). Called once at shutdown.
  void CloseAll();

 private:
  void connectInBackground(const foundation::device::DevicePtr& d, const char* failure_msg);

  config::DisplayRegistry registry_;
  DisplayDriver driver_;
  foundation::device::Fleet fleet_;
  std::mutex add_mu_;
  std::mutex hook_mu_;
  std::function<void()> on_error_;
};

}  // namespace paneld::display
