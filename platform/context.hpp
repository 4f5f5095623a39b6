#pragma once
// Context: a cancellation signal with an optional deadline, shared by a tree
// of tasks. Cancelling a context cancels every context derived from it.
// Waits observe both cancellation and the deadline.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "platform/error.hpp"

namespace platform {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

class Context {
 public:
  // Background returns a root context that is never cancelled unless Cancel
  // is called on it.
  static Context Background();

  // WithCancel derives a child that is cancelled with its parent or by its own
  // Cancel.
  static Context WithCancel(const Context& parent);
  // WithTimeout derives a child that also ends after d.
  static Context WithTimeout(const Context& parent, Duration d);
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);

  void Cancel() const;
  // Done is true once cancelled or past the deadline.
  bool Done() const;
  // Err: empty while alive; "context canceled" or "context deadline exceeded".
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Remaining time until the deadline (or `fallback` when there is none),
  // never negative.
  Duration Remaining(Duration fallback) const;

  std::stop_token StopToken() const;

  // Wait blocks until the context ends or `d` passes; returns false when the
  // context ended first.
  bool WaitFor(Duration d) const;
  void Wait() const;

  // OnDone registers a callback run (once) when the context ends by
  // cancellation; the returned handle unregisters it when destroyed. The
  // callback runs at once if the context is already cancelled. Deadlines do
  // not trigger it.
  using Callback = std::stop_callback<std::function<void()>>;
  std::unique_ptr<Callback> OnDone(std::function<void()> fn) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// SleepFor waits for d or until ctx ends; returns false when cancelled.
inline bool SleepFor(const Context& ctx, Duration d) { return ctx.WaitFor(d); }

// Installs SIGINT/SIGTERM handling that cancels `root`. The handler itself
// only sets a flag; a watcher thread does the cancelling. Call once.
void CancelOnSignals(const Context& root);
// Stops listening for the signals (restores the default disposition).
void StopSignalHandling();

}  // namespace platform
