#include "platform/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

namespace {

// WorkerPool: runs queued tasks on at most kParallelThreads threads, started
// when tasks wait and no thread is idle. One per process; its threads are
// stopped and joined when the process exits.
class WorkerPool {
 public:
  static WorkerPool& Get() {
    static WorkerPool pool;
    return pool;
  }

  ~WorkerPool() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    threads_.clear();  // joins
  }

  void Post(std::function<void()> task) {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    if (tasks_.size() > idle_ && threads_.size() < kParallelThreads)
      threads_.emplace_back([this] { loop(); });
    else
      cv_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      --idle_;
      if (stopping_) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;  // guarded by mu_; joined last
};

// Loop: the shared state of one ParallelFor. Helpers that start after every
// item was claimed find nothing to do and leave; they hold the state, not
// the caller's stack.
struct Loop {
  Loop(size_t n, const std::function<void(size_t)>& fn) : n(n), fn(&fn) {}
  const size_t n;
  const std::function<void(size_t)>* fn;  // valid until done == n
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::condition_variable cv;
  size_t done = 0;

  // Work claims and runs items until none is left.
  void Work() {
    for (;;) {
      const size_t i = next.fetch_add(1);
      if (i >= n) return;
      (*fn)(i);
      std::lock_guard lock(mu);
      if (++done == n) cv.notify_all();
    }
  }
};

}  // namespace

void ParallelFor(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  if (n == 1) return fn(0);
  auto loop = std::make_shared<Loop>(n, fn);
  const size_t helpers = std::min(n - 1, kParallelThreads);
  for (size_t h = 0; h < helpers; ++h) WorkerPool::Get().Post([loop] { loop->Work(); });
  loop->Work();
  std::unique_lock lock(loop->mu);
  loop->cv.wait(lock, [&] { return loop->done == loop->n; });
}

}  // namespace platform
