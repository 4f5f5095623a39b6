#include "platform/internal/worker_pool.hpp"

#include <algorithm>
#include <chrono>

namespace platform::internal {

void WorkerPool::Submit(std::move_only_function<void()> fn) {
  std::unique_lock lock(mu_);
  if (stopped_) {
    // Only reachable during teardown; running inline keeps the promise that
    // every submitted function runs once.
    lock.unlock();
    fn();
    return;
  }
  ReapLocked();
  queue_.push_back(std::move(fn));
  if (queue_.size() > idle_ && live_ < max_) {
    ++live_;
    threads_.emplace_back([this] { Loop(); });
  } else {
    cv_.notify_one();
  }
}

void WorkerPool::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  // Threads may still add work (a WebSocket close callback), so join until
  // no thread is left.
  for (;;) {
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
      if (threads.empty()) {
        stopped_ = true;
        finished_.clear();
        return;
      }
    }
    for (auto& t : threads)
      if (t.joinable()) t.join();
    threads.clear();
  }
}

void WorkerPool::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woke =
        cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !queue_.empty() || stopping_; });
    --idle_;
    if (!woke && live_ > 1) break;
  }
  --live_;
  finished_.push_back(std::this_thread::get_id());
}

void WorkerPool::ReapLocked() {
  // Join threads that ended after idling; they have left Loop already or are
  // about to. The lock is released while joining.
  if (finished_.empty()) return;
  std::vector<std::thread> done;
  for (auto id : finished_) {
    auto it = std::find_if(threads_.begin(), threads_.end(),
                           [&](const std::thread& t) { return t.get_id() == id; });
    if (it != threads_.end()) {
      done.push_back(std::move(*it));
      threads_.erase(it);
    }
  }
  finished_.clear();
  mu_.unlock();
  for (auto& t : done) t.join();
  mu_.lock();
}

}  // namespace platform::internal
