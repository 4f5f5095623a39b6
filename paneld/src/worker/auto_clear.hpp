#pragma once
// AutoClear owns the pending clear timers, one per display at most, under
// its own mutex. A timer carries the generation of the state that set it:
// when it fires it replaces the desired state by the off state only when the
// desired state still has that generation (one atomic Redis step), so a newer
// request is never wiped and never answered "synced" while the display goes
// blank. The Redis work runs on a short-lived thread of its own, not on the
// shared timer thread.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/context.hpp"
#include "platform/timer.hpp"

namespace platform::redis {
class Client;
}

namespace paneld::worker {

class AutoClear {
 public:
  explicit AutoClear(std::shared_ptr<platform::redis::Client> rdb);
  ~AutoClear();  // stops the timers and waits for firing clears
  AutoClear(const AutoClear&) = delete;
  AutoClear& operator=(const AutoClear&) = delete;

  // Schedule replaces any pending timer of ip by one that fires after d and
  // clears the display if its desired state still carries `generation`.
  void Schedule(const std::string& ip, std::chrono::milliseconds d, int64_t generation);
  // Cancel stops the pending timer of ip, if any.
  void Cancel(const std::string& ip);
  bool Pending(const std::string& ip) const;

 private:
  void fire(const std::string& ip, int64_t generation);

  std::shared_ptr<platform::redis::Client> rdb_;
  mutable std::mutex mu_;
  std::map<std::string, platform::Timer> timers_;
  bool stopped_ = false;
  struct Firing {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Firing> firing_;
};

// ClearIfGeneration stores the off state with a new generation when the
// desired state of ip still carries `generation`; returns the new generation,
// or 0 when the desired state has moved on (or is missing).
platform::Expected<int64_t> ClearIfGeneration(const platform::Context& ctx,
                                              platform::redis::Client& rdb, const std::string& ip,
                                              int64_t generation);

}  // namespace paneld::worker
