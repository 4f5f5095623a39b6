#pragma once
// Pool owns one Modbus TCP connection per controller and is the only way to
// use one. It serialises the traffic of each controller with a per-controller
// mutex, connects lazily, and after a failed operation reconnects once and
// repeats the operation once.
//
// In demo mode the pool hands operations a demo connection per controller
// (Conn::Demo) and dials nothing, so the layers above work unchanged.
//
// Lock order: a controller's mutex before the pool mutex. The pool mutex
// guards the three tables only and is never held across network I/O, except
// while closing connections in RemoveController and CloseAll.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/error.hpp"
#include "slotd/src/ptl/conn.hpp"

namespace slotd::ptl {

class Pool {
 public:
  using Operation = std::function<platform::Expected<void>(Conn&)>;

  // The Modbus time-out is taken once; later configuration changes do not
  // reach the pool. Outside demo mode every controller is connected in the
  // background right away; failures are only logged. A connection that
  // carried no request for the idle time-out is closed by the pool's idle
  // timer and opened again by the next operation.
  Pool(const std::vector<Endpoint>& controllers, std::chrono::milliseconds modbus_timeout,
       bool demo, std::chrono::milliseconds idle_timeout = kIdleTimeout);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // WithConn runs op on the controller's connection with the controller's
  // mutex held; on failure it reconnects once and runs op once more.
  platform::Expected<void> WithConn(std::string_view ip, const Operation& op);

  platform::Expected<void> AddController(const Endpoint& controller);
  // RemoveController waits for a running operation, then closes and forgets
  // the controller. Unknown IPs are ignored.
  void RemoveController(std::string_view ip);
  // CloseAll closes every connection; called once at shutdown.
  void CloseAll();

  // SetDemo switches demo mode at run time. Entering it closes the device
  // connections; leaving it drops the demo registers, and the next operation
  // dials the device.
  void SetDemo(bool on);

  bool Known(std::string_view ip) const;
  bool Connected(std::string_view ip) const;

 private:
  struct Entry {
    Endpoint endpoint;
    std::shared_ptr<std::mutex> lock;
  };

  platform::Expected<std::shared_ptr<Conn>> connectLocked(const Endpoint& controller);
  void connectInBackground(const std::string& ip, const char* failure_msg);
  // Entry of ip while it is still registered with this very lock.
  bool stillRegistered(std::string_view ip, const std::shared_ptr<std::mutex>& lock) const;

  // closeIdle closes the connections idle for longer than the idle time-out,
  // skipping controllers whose mutex is held (they are in use).
  void closeIdle();

  const std::chrono::milliseconds timeout_;
  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Conn>, std::less<>> conns_;
  std::map<std::string, Entry, std::less<>> configs_;
  std::atomic<bool> demo_;
  std::map<std::string, std::shared_ptr<Conn>, std::less<>> demo_conns_;

  std::mutex bg_mu_;
  std::vector<std::jthread> background_;
  // The idle timer; declared last so it stops before the tables go.
  std::jthread idle_timer_;
};

}  // namespace slotd::ptl
