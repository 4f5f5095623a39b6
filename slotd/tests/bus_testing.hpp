#pragma once
// Test helpers for the device path: waiting for a condition, and holding a
// controller's bus.
//
// BusGate holds a controller's connection in the pool until Open, so the
// bus scheduler's worker blocks on the command it takes up next and every
// later command stays queued: tests decide when the bus moves instead of
// hoping a thread is slower than the device.

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "slotd/src/ptl/pool.hpp"
#include "tests/support/support.hpp"

namespace slotd::testkit {

using testsupport::WaitUntil;

class BusGate {
 public:
  BusGate(ptl::Pool& pool, std::string ip) {
    std::promise<void> held;
    auto held_f = held.get_future();
    thread_ = std::jthread([&pool, ip = std::move(ip), held = std::move(held), this]() mutable {
      bool set = false;
      (void)pool.WithConn(ip, [&](ptl::Conn&) -> platform::Expected<void> {
        if (!set) held.set_value();
        set = true;
        open_f_.wait();
        return {};
      });
      if (!set) held.set_value();  // no connection: nothing is held
    });
    held_f.wait();
  }
  ~BusGate() {
    Open();
    thread_.join();
  }
  BusGate(const BusGate&) = delete;
  BusGate& operator=(const BusGate&) = delete;

  void Open() {
    if (opened_) return;
    opened_ = true;
    open_.set_value();
  }

 private:
  std::promise<void> open_;
  std::shared_future<void> open_f_ = open_.get_future().share();
  bool opened_ = false;
  std::jthread thread_;
};

}  // namespace slotd::testkit
