#pragma once
// KeyedRunner runs work per group: different groups at the same time, one
// group's work one job after another. Notifications for a group that is
// already queued or busy are merged into its next job, so a group whose work
// is slow (a device that does not answer) never builds a backlog and never
// holds up the others.
//
// The light-tower service groups lighthouses by relay board, the display
// service gives every display a group of its own.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/context.hpp"

namespace foundation {

class KeyedRunner {
 public:
  // Job handles the distinct items notified for `group` since its previous
  // job started, in the order they were first notified. It runs on one of
  // the runner's threads; ctx ends when the runner stops.
  using Job = std::function<void(const platform::Context& ctx, const std::string& group,
                                 std::vector<std::string> items)>;

  // At most max_parallel jobs run at once; threads are started as needed.
  KeyedRunner(std::string name, size_t max_parallel, Job job);
  ~KeyedRunner();
  KeyedRunner(const KeyedRunner&) = delete;
  KeyedRunner& operator=(const KeyedRunner&) = delete;

  // Notify marks `item` pending for `group` and schedules the group unless it
  // is already waiting or running (a running group runs again afterwards).
  // Never waits for a job. Ignored once stopped.
  void Notify(const std::string& group, const std::string& item);

  // Stop ends the context jobs see, drops what is still waiting and waits
  // for running jobs to return. Idempotent.
  void Stop();

  // Busy counts the groups running or waiting to run.
  size_t Busy() const;

 private:
  struct Group {
    std::vector<std::string> items;
    std::unordered_set<std::string> seen;
    bool queued = false;
    bool running = false;
  };

  void Work();

  const std::string name_;
  const size_t max_parallel_;
  const Job job_;
  const platform::Context ctx_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::unordered_map<std::string, Group> groups_;
  std::deque<std::string> ready_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  size_t running_ = 0;
  bool stopped_ = false;
};

}  // namespace foundation
