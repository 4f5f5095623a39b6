#pragma once
// Pool keeps at most one open Modbus TCP connection per display and is the
// only way to use one. Every operation on a display runs under that
// display's lock, so operations on one display never overlap while displays
// proceed in parallel. A failed operation drops the connection, reconnects
// once and runs the operation once more.
//
// Owns: the display table (address, lock, connection) under mu_, and the
// background connect threads. Lock order: a display's lock before mu_; mu_
// is held for table lookups and updates only, never across network I/O or
// while waiting for a display lock.
//
// A display removed and added again gets a new lock. Whoever waited on the
// old lock finds, once it holds it, that the display it looked up is no
// longer the registered one and gives up with "modbus: unknown display".

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "paneld/src/config/config.hpp"
#include "paneld/src/display/registers.hpp"

namespace paneld::display {

struct PoolOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(2)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
};

// JoinHostPort writes "host:port", with brackets around an IPv6 host.
std::string JoinHostPort(const std::string& host, int64_t port);

class Pool {
 public:
  using Operation = std::function<Expected<void>(Conn&)>;

  // Starts one background connection attempt per display and returns.
  explicit Pool(const std::vector<config::Display>& displays, PoolOptions opts = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // WithClient runs op with the display's lock held (see the file comment).
  // With lock_wait set, gives up (nullopt) when the lock is not free within
  // that time; without, waits as long as it takes.
  std::optional<Expected<void>> WithClient(
      const std::string& ip, const Operation& op,
      std::optional<std::chrono::milliseconds> lock_wait = std::nullopt);

  // AddDisplay registers the display and connects in the background.
  Expected<void> AddDisplay(const std::string& ip, int64_t port);
  // RemoveDisplay waits for a running operation, then closes and forgets.
  void RemoveDisplay(const std::string& ip);
  void CloseAll();
  bool Connected(const std::string& ip) const;

 private:
  class ModbusConn;
  struct Entry {
    int64_t port = 0;
    std::shared_ptr<std::timed_mutex> lock;
    std::shared_ptr<ModbusConn> conn;
  };

  // connectLocked opens a connection; the caller holds the display's lock.
  Expected<std::shared_ptr<ModbusConn>> connectLocked(const std::string& ip, int64_t port);
  // lookup returns the display's port and lock.
  std::optional<Entry> lookup(const std::string& ip) const;
  bool stillRegistered(const std::string& ip, const std::shared_ptr<std::timed_mutex>& lock) const;
  std::shared_ptr<ModbusConn> connOf(const std::string& ip) const;
  void dropConn(const std::string& ip, const std::shared_ptr<ModbusConn>& c);
  void connectInBackground(const std::string& ip, const char* failure_msg);

  const PoolOptions opts_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> table_;

  struct Background {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex bg_mu_;
  std::vector<Background> background_;
};

}  // namespace paneld::display
