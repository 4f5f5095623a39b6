/*
 * Runs Modbus operations against controllers, each on a connection that is looked up or dialled on
 * demand. The table configs_ says which controllers are registered and carries a mutex for each;
 * conns_ and demo_conns_ hold the open connections. Methods that touch a connection follow one
 * pattern: copy the mutex out of configs_ under mu_, release mu_, lock the controller's mutex,
 * then look in the tables again, since they may have changed during the wait. Background threads
 * make the first connects and a timer thread closes idle connections; both are joined before the
 * tables are destroyed.
 */
#include "slotd/src/ptl/pool.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/log.hpp"

namespace slotd::ptl {

using platform::Expected;

Pool::Pool(const std::vector<Endpoint>& controllers, std::chrono::milliseconds modbus_timeout,
           bool demo, std::chrono::milliseconds idle_timeout)
    : timeout_(modbus_timeout), idle_timeout_(idle_timeout), demo_(demo) {
  // If an IP is listed twice, the later endpoint replaces the earlier one, so the table keeps one
  // entry and one mutex per IP.
  for (const auto& c : controllers)
    configs_.insert_or_assign(c.ip, Entry{c, std::make_shared<std::mutex>()});
  // A zero or negative idle time-out starts no timer. A time-out of 60 s gives a period of 15 s;
  // below 40 ms the 10 ms floor takes over and keeps the thread from spinning.
  if (idle_timeout_ > std::chrono::milliseconds::zero()) {
    // Checking four times per idle period closes a connection at most a
    // quarter period late.
    const auto period = std::max(idle_timeout_ / 4, std::chrono::milliseconds(10));
    // The mutex and condition variable are local because nobody else signals them: they only turn
    // the stop token into a sleep that can be interrupted, so destruction does not wait out a
    // whole period.
    idle_timer_ = std::jthread([this, period](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      for (;;) {
        // Wakes early only when asked to stop.
        cv.wait_for(lock, stop, period, [] { return false; });
        if (stop.stop_requested()) return;
        closeIdle();
      }
    });
  }
  if (demo) return;
  for (const auto& c : controllers) connectInBackground(c.ip, "modbus initial connect failed");
}

Pool::~Pool() {
  // Both kinds of thread use mu_ and the tables, so they must have ended before any member goes.
  // Assigning an empty jthread requests the stop and joins.
  idle_timer_ = {};  // stops and joins
  std::lock_guard lock(bg_mu_);
  // Joining with bg_mu_ held cannot deadlock, because the connect threads never take it. It does
  // wait for a connect still in progress.
  background_.clear();  // joins
}

// Copies the mutexes first because the lock order forbids taking a controller's mutex while mu_ is
// held.
void Pool::closeIdle() {
  std::vector<std::pair<std::string, std::shared_ptr<std::mutex>>> locks;
  {
    std::lock_guard g(mu_);
    for (const auto& [ip, conn] : conns_)
      if (auto it = configs_.find(ip); it != configs_.end())
        locks.emplace_back(ip, it->second.lock);
  }
  for (const auto& [ip, ctl_lock] : locks) {
    // Trying instead of waiting keeps one long operation from delaying the check of the other
    // controllers. A skipped connection gets its turn in a later period.
    std::unique_lock held(*ctl_lock, std::try_to_lock);
    if (!held) continue;
    std::lock_guard g(mu_);
    // Looked up again because the connection may have been closed or replaced since the copy was
    // made.
    auto it = conns_.find(ip);
    if (it == conns_.end() || !it->second->CloseIfIdle()) continue;
    conns_.erase(it);
    platform::log::Info("modbus idle connection closed", {{"ip", ip}});
  }
}

void Pool::connectInBackground(const std::string& ip, const char* failure_msg) {
  std::lock_guard lock(bg_mu_);
  // The thread copies ip, as the caller's string may be gone by the time it runs. It copies only
  // the pointer failure_msg, so that text must outlive the thread, as a string literal does.
  background_.emplace_back([this, ip, failure_msg] {
    std::shared_ptr<std::mutex> ctl_lock;
    Endpoint endpoint;
    {
      std::lock_guard g(mu_);
      auto it = configs_.find(ip);
      if (it == configs_.end()) return;
      ctl_lock = it->second.lock;
      endpoint = it->second.endpoint;
    }
    // Holding the controller's mutex keeps this first connect from racing an
    // operation that would otherwise open a second connection.
    std::lock_guard held(*ctl_lock);
    if (!stillRegistered(ip, ctl_lock) || Connected(ip)) return;
    if (auto r = connectLocked(endpoint); !r)
      platform::log::Warn(failure_msg, {{"ip", ip}, {"error", r.error()}});
  });
}

// Compares the mutex by identity, not just the IP: a controller removed and added again gets a new
// mutex, so a caller that waited on the old one is turned away instead of working beside holders
// of the new one.
bool Pool::stillRegistered(std::string_view ip, const std::shared_ptr<std::mutex>& lock) const {
  std::lock_guard g(mu_);
  auto it = configs_.find(ip);
  return it != configs_.end() && it->second.lock == lock;
}

// The caller must hold the controller's mutex. Dialling happens before mu_ is taken, so a slow
// controller does not block the others, and a failed dial leaves the table as it was.
Expected<std::shared_ptr<Conn>> Pool::connectLocked(const Endpoint& controller) {
  auto conn = Conn::Connect(timeout_, controller, idle_timeout_);
  if (!conn) return std::unexpected(conn.error());
  std::shared_ptr<Conn> shared(std::move(*conn));
  std::shared_ptr<Conn> previous;
  {
    std::lock_guard g(mu_);
    auto& slot = conns_[controller.ip];
    previous = std::move(slot);
    slot = shared;
  }
  // The replaced connection is closed only after mu_ is released.
  if (previous) previous->Close();
  return shared;
}

// Since op may run twice, it must bear repetition, even when the first run took effect in part. It
// must not call WithConn for the same controller, because the mutex is not recursive. Operations
// on different controllers run side by side.
Expected<void> Pool::WithConn(std::string_view ip, const Operation& op) {
  std::shared_ptr<std::mutex> ctl_lock;
  Endpoint endpoint;
  {
    std::lock_guard g(mu_);
    auto it = configs_.find(ip);
    if (it == configs_.end())
      return platform::Fail(fmt::format("modbus: unknown controller {}", ip));
    ctl_lock = it->second.lock;
    endpoint = it->second.endpoint;
  }
  std::lock_guard held(*ctl_lock);
  // The controller may have been removed while this call waited its turn.
  if (!stillRegistered(ip, ctl_lock))
    return platform::Fail(fmt::format("modbus: unknown controller {}", ip));

  std::shared_ptr<Conn> conn;
  // The mode is read after the wait for the mutex, so a call that queued during a switch follows
  // the new mode. Demo operations return their result as it is, without the reconnect and repeat
  // below.
  if (demo_) {
    {
      std::lock_guard g(mu_);
      auto& slot = demo_conns_[endpoint.ip];
      if (!slot) slot = Conn::Demo(endpoint);
      conn = slot;
    }
    return op(*conn);
  }
  {
    std::lock_guard g(mu_);
    if (auto it = conns_.find(ip); it != conns_.end()) conn = it->second;
  }
  if (!conn) {
    auto c = connectLocked(endpoint);
    if (!c) return std::unexpected(c.error());
    conn = *c;
  }
  auto first = op(*conn);
  if (first) return first;

  platform::log::Warn("modbus operation failed, reconnecting",
                      {{"ip", std::string(ip)}, {"error", first.error()}});
  {
    // The failed connection leaves the table before the redial, so if that fails too, the next
    // call finds no entry and dials afresh.
    std::lock_guard g(mu_);
    if (auto it = conns_.find(ip); it != conns_.end()) {
      it->second->Close();
      conns_.erase(it);
    }
  }
  auto again = connectLocked(endpoint);
  if (!again) return platform::Wrap(fmt::format("modbus reconnect {} failed", ip), again.error());
  return op(**again);
}

Expected<void> Pool::AddController(const Endpoint& controller) {
  {
    std::lock_guard g(mu_);
    if (configs_.contains(controller.ip))
      return platform::Fail(fmt::format("controller {} already in pool", controller.ip));
    configs_.emplace(controller.ip, Entry{controller, std::make_shared<std::mutex>()});
  }
  std::shared_ptr<std::mutex> ctl_lock;
  {
    std::lock_guard g(mu_);
    ctl_lock = configs_.at(controller.ip).lock;
  }
  std::lock_guard held(*ctl_lock);
  if (!stillRegistered(controller.ip, ctl_lock) || demo_) return {};
  // A failed connect still counts as success: the controller stays registered and the next
  // WithConn dials it.
  if (auto r = connectLocked(controller); !r)
    platform::log::Warn("modbus connect on add failed",
                        {{"ip", controller.ip}, {"error", r.error()}});
  return {};
}

void Pool::RemoveController(std::string_view ip) {
  std::shared_ptr<std::mutex> ctl_lock;
  {
    std::lock_guard g(mu_);
    auto it = configs_.find(ip);
    if (it == configs_.end()) return;
    ctl_lock = it->second.lock;
  }
  std::lock_guard held(*ctl_lock);
  std::lock_guard g(mu_);
  if (auto it = conns_.find(ip); it != conns_.end()) {
    it->second->Close();
    conns_.erase(it);
  }
  if (auto it = demo_conns_.find(ip); it != demo_conns_.end()) demo_conns_.erase(it);
  // Erases the entry only if it still carries the mutex taken above, so an entry added anew for
  // this IP during the wait stays registered.
  if (auto it = configs_.find(ip); it != configs_.end() && it->second.lock == ctl_lock)
    configs_.erase(it);
}

void Pool::SetDemo(bool on) {
  // The flag changes before the connections are closed: operations already on a device finish
  // first, because CloseAll waits for their mutexes, and those that get the mutex later see demo
  // mode. Setting the current mode again does nothing.
  if (demo_.exchange(on) == on) return;
  if (on) {
    CloseAll();
    return;
  }
  // An operation still running on a demo connection holds its own
  // reference to it.
  std::lock_guard g(mu_);
  demo_conns_.clear();
}

// The controllers stay registered, so a later WithConn would dial again.
void Pool::CloseAll() {
  // Each controller's mutex first, so that no operation is using the
  // connection that is closed under it.
  std::vector<std::pair<std::string, std::shared_ptr<std::mutex>>> locks;
  {
    std::lock_guard g(mu_);
    for (const auto& [ip, entry] : configs_) locks.emplace_back(ip, entry.lock);
  }
  for (const auto& [ip, ctl_lock] : locks) {
    std::lock_guard held(*ctl_lock);
    std::lock_guard g(mu_);
    if (auto it = conns_.find(ip); it != conns_.end()) {
      it->second->Close();
      platform::log::Info("modbus closed", {{"ip", ip}});
      conns_.erase(it);
    }
  }
  std::lock_guard g(mu_);
  conns_.clear();
}

bool Pool::Known(std::string_view ip) const {
  std::lock_guard g(mu_);
  return configs_.find(ip) != configs_.end();
}

// Tells whether conns_ has an entry, without probing the socket. Demo connections do not count.
bool Pool::Connected(std::string_view ip) const {
  std::lock_guard g(mu_);
  return conns_.find(ip) != conns_.end();
}

}  // namespace slotd::ptl
