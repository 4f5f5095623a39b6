#pragma once
// WorkerPool runs blocking work off the I/O threads. It starts a thread when
// every existing one is busy (up to the cap), lets threads idle for a while
// before they end, and on Stop runs what is queued and joins every thread.
// Submit and Stop are safe from any thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::internal {

class WorkerPool {
 public:
  explicit WorkerPool(size_t max) : max_(max == 0 ? 1 : max) {}
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Submit queues fn; every submitted function runs exactly once (inline
  // when the pool has already stopped).
  void Submit(std::move_only_function<void()> fn);
  // Stop runs what is queued and joins every thread; later submissions run
  // inline on the caller.
  void Stop();

 private:
  void Loop();
  void ReapLocked();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> finished_;
  size_t idle_ = 0;
  size_t live_ = 0;
  const size_t max_;
  bool stopping_ = false;
  bool stopped_ = false;
};

}  // namespace platform::internal
