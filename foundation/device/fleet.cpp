#include "foundation/device/fleet.hpp"

#include <algorithm>
#include <condition_variable>

#include "foundation/instance.hpp"

namespace foundation::device {

using platform::Clock;
using platform::Context;
using platform::Error;
using platform::ErrorKind;
using platform::Expected;

Device::Device(std::string key, std::any settings, Driver& driver)
    : key_(std::move(key)), driver_(driver), settings_(std::move(settings)), worker_(key_) {}

std::any Device::Settings() const {
  std::lock_guard lock(settings_mu_);
  return settings_;
}

std::optional<Device::Holder> Device::Hold() const {
  Holder h(keys_mu_);
  if (removed_.load()) return std::nullopt;
  return h;
}

void Device::markRemoved() {
  {
    // Waits for the Redis writes that hold the device; later ones fail.
    std::unique_lock lock(keys_mu_);
    removed_.store(true);
  }
  worker_.Stop();
}

void Device::Disconnect() {
  conn_.reset();
  connected_.store(false);
}

Expected<void> Device::WithConn(const Context& ctx, const Op& op) {
  const std::any settings = Settings();
  if (!conn_) {
    auto c = driver_.Connect(ctx, key_, settings);
    if (!c) return std::unexpected(c.error());
    conn_ = std::move(*c);
    connected_.store(true);
  }
  auto first = op(*conn_);
  if (first) return first;
  Disconnect();
  // An operation the fence stopped is not tried again on a new connection.
  if (!driver_.RetryOnFreshConnection() || ctx.Done() || !Fence()) return first;
  driver_.OperationFailed(key_, first.error());
  auto c = driver_.Connect(ctx, key_, settings);
  if (!c) return std::unexpected(driver_.ReconnectFailed(key_, c.error()));
  conn_ = std::move(*c);
  connected_.store(true);
  auto second = op(*conn_);
  if (!second) Disconnect();
  return second;
}

Fleet::~Fleet() { Stop(); }

void Fleet::reapLocked() {
  std::erase_if(retired_, [](const DevicePtr& d) {
    if (!d->worker_.Finished()) return false;
    d->worker_.Join();
    return true;
  });
}

DevicePtr Fleet::Add(const std::string& key, std::any settings) {
  std::lock_guard lock(mu_);
  reapLocked();
  if (stopped_ || table_.contains(key)) return nullptr;
  auto d = std::make_shared<Device>(key, std::move(settings), driver_);
  table_.emplace(key, d);
  order_.push_back(d);
  return d;
}

bool Fleet::Remove(const std::string& key) {
  DevicePtr d;
  {
    std::lock_guard lock(mu_);
    reapLocked();
    auto it = table_.find(key);
    if (it == table_.end()) return false;
    d = it->second;
    table_.erase(it);
    std::erase(order_, d);
    retired_.push_back(d);
  }
  d->markRemoved();
  return true;
}

DevicePtr Fleet::Get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = table_.find(key);
  return it == table_.end() ? nullptr : it->second;
}

std::vector<DevicePtr> Fleet::List() const {
  std::lock_guard lock(mu_);
  return order_;
}

size_t Fleet::Size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

size_t Fleet::Threads() const {
  std::lock_guard lock(mu_);
  return order_.size() + retired_.size();
}

Expected<void> Fleet::Run(const Context& caller, const std::string& key, Clock::time_point deadline,
                          Device::Op op, std::function<void(Expected<void>)> done) {
  DevicePtr d = Get(key);
  if (!d) return platform::Fail("unknown device " + key, ErrorKind::kNotFound);
  Device* dev = d.get();  // the fleet keeps it until its thread has ended
  return d->Jobs().Post(
      caller, deadline,
      [dev, op = std::move(op), done](const Context& ctx) { done(dev->WithConn(ctx, op)); },
      [done](const Error& why) { done(std::unexpected(why)); });
}

Expected<void> Fleet::Call(const Context& caller, const std::string& key,
                           Clock::time_point deadline, const Device::Op& op) {
  DevicePtr d = Get(key);
  if (!d) return platform::Fail("unknown device " + key, ErrorKind::kNotFound);
  struct Result {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;    // the job runs op: the caller waits for its end
    bool abandoned = false;  // the caller gave up first: the job must not start
    std::optional<Expected<void>> value;
  };
  auto res = std::make_shared<Result>();
  Device* dev = d.get();  // the fleet keeps it until its thread has ended
  auto settle = [res](Expected<void> r) {
    std::lock_guard lock(res->mu);
    res->value = std::move(r);
    res->cv.notify_all();
  };
  auto posted = d->Jobs().Post(
      caller, deadline,
      [dev, &op, res, settle](const Context& ctx) {
        {
          std::lock_guard lock(res->mu);
          if (res->abandoned) return;
          res->started = true;
        }
        settle(dev->WithConn(ctx, op));
      },
      [settle](const Error& why) { settle(std::unexpected(why)); });
  if (!posted) return posted;
  // The caller's cancellation wakes the wait too. Registered before the
  // lock is taken: the callback runs at once when already cancelled.
  auto wake = caller.OnDone([res] {
    std::lock_guard l(res->mu);
    res->cv.notify_all();
  });
  std::unique_lock lock(res->mu);
  while (!res->value) {
    // A job that has started is waited for: op may refer to the caller's
    // state. It ends soon after the deadline, which its context carries.
    if (!res->started) {
      if (auto e = caller.Err()) {
        res->abandoned = true;
        return std::unexpected(*e);
      }
      if (Clock::now() >= deadline) {
        res->abandoned = true;
        return platform::Fail("device job: deadline exceeded", ErrorKind::kDeadline);
      }
    }
    auto until = Clock::now() + std::chrono::milliseconds(200);
    if (!res->started) until = std::min(until, deadline);
    res->cv.wait_until(lock, until);
  }
  return std::move(*res->value);
}

void Fleet::Stop(const std::function<void(const std::string&)>& on_closed) {
  std::vector<DevicePtr> all;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    all = order_;
    all.insert(all.end(), retired_.begin(), retired_.end());
    retired_.clear();
  }
  for (auto& d : all) d->worker_.Stop();
  for (auto& d : all) {
    d->worker_.Join();
    if (d->Connected()) {
      d->Disconnect();
      if (on_closed && !d->Removed()) on_closed(d->Key());
    }
  }
}

}  // namespace foundation::device
