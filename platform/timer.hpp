#pragma once
// AfterFunc runs a function once a duration has passed, on one timer thread
// shared by the whole process, so that a delay waits on a timer instead of
// holding a thread of its own. The function runs on the timer thread: it
// must be short and must not block (hand longer work to a pool or post it).

#include <functional>
#include <memory>

#include "platform/context.hpp"

namespace platform {

class Timer {
 public:
  Timer() = default;
  // Stop prevents the call if it has not started yet; true when it did so.
  // Safe from any thread, also from inside the function itself.
  bool Stop();
  // Active is true while the call is still to come.
  bool Active() const;

  struct Entry;

 private:
  friend Timer AfterFunc(Duration d, std::function<void()> fn);
  explicit Timer(std::shared_ptr<Entry> e) : entry_(std::move(e)) {}
  std::shared_ptr<Entry> entry_;
};

// AfterFunc calls fn on the timer thread after d (at once for d <= 0).
Timer AfterFunc(Duration d, std::function<void()> fn);

}  // namespace platform
