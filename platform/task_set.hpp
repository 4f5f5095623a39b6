#pragma once
// TaskSet runs short-lived background tasks (a job an operator started, a
// request sent on the side) that must not outlive their owner: stopping the
// set cancels the context the tasks see and waits for them. Finished tasks
// are joined as new ones start, so a long-lived set holds no dead threads.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/context.hpp"

namespace platform {

class TaskSet {
 public:
  TaskSet() : ctx_(Context::WithCancel(Context::Background())) {}
  ~TaskSet() { Stop(); }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Ctx ends when the set stops.
  const Context& Ctx() const { return ctx_; }

  // Go runs fn on a thread of its own; ignored once stopped.
  void Go(std::function<void(const Context&)> fn) {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    reapLocked();
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back({std::thread([fn = std::move(fn), done, ctx = ctx_] {
                        fn(ctx);
                        done->store(true);
                      }),
                      done});
  }

  // Stop cancels the tasks' context and waits for every task. Idempotent.
  void Stop() {
    std::list<Task> tasks;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      ctx_.Cancel();
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.thread.join();
  }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reapLocked() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }

  const Context ctx_;
  std::mutex mu_;
  std::list<Task> tasks_;
  bool stopped_ = false;
};

}  // namespace platform
