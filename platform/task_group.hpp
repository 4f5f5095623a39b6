#pragma once
// TaskGroup runs long-lived tasks on their own threads. The first task that
// returns an error cancels the group's context; Wait joins every task and
// returns that first error (cancellation errors are returned too, so callers
// can tell a clean stop with Error::IsCanceled()).

#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/context.hpp"

namespace platform {

class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent);
  ~TaskGroup();  // cancels and joins
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  const Context& Ctx() const { return ctx_; }

  // Go starts fn on its own thread with the group's context. Tasks may start
  // further tasks, also while Wait runs; Wait joins them too.
  void Go(std::string name, std::function<Expected<void>(const Context&)> fn);

  // Wait joins all tasks and returns the first error, if any.
  std::optional<Error> Wait();

 private:
  Context ctx_;
  std::mutex mu_;
  std::optional<Error> first_;
  std::list<std::jthread> threads_;  // stable while Wait walks it
};

}  // namespace platform
