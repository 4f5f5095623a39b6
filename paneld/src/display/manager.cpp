/*
 * Couples the display registry with the device fleet. Addresses are normalised before any lookup;
 * work from outside is queued through the fleet and waited for, while OnDevice runs at once
 * because its caller is already on the worker. Failed operations on a display reach the error hook
 * through Failed, except for background connection attempts, which only log, and failures while
 * the fence is closed in OnDevice.
 */
#include "paneld/src/display/manager.hpp"

#include <fmt/format.h>

#include "foundation/instance.hpp"
#include "platform/log.hpp"

namespace paneld::display {

namespace log = platform::log;
using foundation::device::Connection;
using foundation::device::DevicePtr;
using platform::Clock;
using platform::Context;

namespace {

std::vector<config::Display> normalized(std::vector<config::Display> displays) {
  for (auto& d : displays) d.ip = config::NormalizeIP(d.ip);
  return displays;
}

// How long a background connection attempt may wait for its turn.
constexpr std::chrono::seconds kConnectDeadline{60};

}  // namespace

Manager::Manager(const std::vector<config::Display>& displays, DriverOptions opts)
    : registry_(normalized(displays)), driver_(opts), fleet_(driver_) {
  // The registry has merged duplicates by now, so going through its list gives one worker per
  // address.
  for (const auto& d : registry_.List())
    if (auto dev = fleet_.Add(d.ip, d)) connectInBackground(dev, "modbus initial connect failed");
}

// Stopped explicitly while all members still exist: the hook and its mutex are declared after
// fleet_ and would be destroyed before it, though a running job may still call Failed.
Manager::~Manager() { fleet_.Stop(); }

void Manager::connectInBackground(const DevicePtr& d, const char* failure_msg) {
  foundation::device::Device* dev = d.get();
  auto posted = d->Jobs().Post(
      Context::Background(), Clock::now() + kConnectDeadline,
      [dev, failure_msg](const Context& ctx) {
        if (dev->Connected()) return;
        // The operation is empty: WithConn is called just to bring up the connection ahead of the
        // first real request.
        auto r = dev->WithConn(ctx, [](Connection&) -> Expected<void> { return {}; });
        if (!r) log::Warn(failure_msg, {{"ip", dev->Key()}, {"error", r.error()}});
      });
  if (!posted) log::Warn(failure_msg, {{"ip", d->Key()}, {"error", posted.error()}});
}

void Manager::SetOnError(std::function<void()> hook) {
  std::lock_guard lock(hook_mu_);
  on_error_ = std::move(hook);
}

void Manager::Failed() {
  std::function<void()> hook;
  {
    std::lock_guard lock(hook_mu_);
    // Copied under the lock and called outside it, so a hook may itself call SetOnError without a
    // deadlock.
    hook = on_error_;
  }
  if (hook) hook();
}

Expected<void> Manager::AddDisplay(const std::string& raw_ip, int64_t port) {
  const std::string ip = config::NormalizeIP(raw_ip);
  std::lock_guard lock(add_mu_);
  if (!registry_.Add(ip, port)) return platform::Fail("display already exists");
  auto d = fleet_.Add(ip, config::Display{ip, port});
  if (!d) {
    // Undoes the registry entry, so a display the fleet refused is not left listed without a
    // worker.
    registry_.Remove(ip);
    Failed();
    return platform::Fail(fmt::format("display {} already in pool", ip));
  }
  connectInBackground(d, "modbus connect on add failed");
  return {};
}

bool Manager::RemoveDisplay(const std::string& raw_ip) {
  const std::string ip = config::NormalizeIP(raw_ip);
  std::lock_guard lock(add_mu_);
  if (!registry_.Remove(ip)) return false;
  fleet_.Remove(ip);  // never waits for the display's running job
  return true;
}

Expected<void> Manager::WithClient(const Context& ctx, const std::string& raw_ip, const Op& op,
                                   Clock::time_point deadline) {
  const std::string ip = config::NormalizeIP(raw_ip);
  auto r = fleet_.Call(ctx, ip, deadline, [&op](Connection& c) { return op(AsConn(c)); });
  if (!r && r.error().Is(platform::ErrorKind::kNotFound))
    r = platform::Fail(fmt::format("modbus: unknown display {}", ip));
  if (!r) Failed();
  return r;
}

Expected<void> Manager::OnDevice(const Context& ctx, foundation::device::Device& d, const Op& op) {
  auto r = d.WithConn(ctx, [&op](Connection& c) { return op(AsConn(c)); });
  // A write refused by the fence is no Modbus error.
  if (!r && foundation::Fence()) Failed();
  return r;
}

void Manager::CloseAll() {
  fleet_.Stop([](const std::string& ip) { log::Info("modbus closed", {{"ip", ip}}); });
}

}  // namespace paneld::display
