#include "platform/timer.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/log.hpp"

// One thread and one ordered map of deadlines: a timer costs a map node, and
// thousands of pending delays cost no threads. The thread is started on first
// use and joined when the program ends.

namespace platform {

struct Timer::Entry {
  std::function<void()> fn;
  std::multimap<Clock::time_point, std::shared_ptr<Entry>>::iterator pos;
  bool pending = true;  // guarded by the service's lock
};

namespace {

class TimerService {
 public:
  static TimerService& Get() {
    static TimerService service;
    return service;
  }

  std::shared_ptr<Timer::Entry> Add(Clock::time_point at, std::function<void()> fn) {
    auto e = std::make_shared<Timer::Entry>();
    e->fn = std::move(fn);
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    bool first = queue_.empty() || at < queue_.begin()->first;
    e->pos = queue_.emplace(at, e);
    if (first) cv_.notify_one();
    return e;
  }

  bool Stop(Timer::Entry& e) {
    std::lock_guard lock(mu_);
    if (!e.pending) return false;
    e.pending = false;
    queue_.erase(e.pos);
    return true;
  }

  bool Active(const Timer::Entry& e) {
    std::lock_guard lock(mu_);
    return e.pending;
  }

  ~TimerService() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
      cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    while (!quit_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      // A copy: Stop may erase the entry, key and all, while this waits.
      const Clock::time_point next = it->first;
      if (Clock::now() < next) {
        cv_.wait_until(lock, next);
        continue;
      }
      auto e = std::move(it->second);
      queue_.erase(it);
      e->pending = false;
      auto fn = std::move(e->fn);
      lock.unlock();
      try {
        fn();
      } catch (const std::exception& x) {
        log::Error("timer: function failed", {{"error", x.what()}});
      } catch (...) {
        log::Error("timer: function failed");
      }
      fn = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::shared_ptr<Timer::Entry>> queue_;
  std::thread thread_;
  bool quit_ = false;
};

}  // namespace

bool Timer::Stop() { return entry_ && TimerService::Get().Stop(*entry_); }

bool Timer::Active() const { return entry_ && TimerService::Get().Active(*entry_); }

Timer AfterFunc(Duration d, std::function<void()> fn) {
  auto at = d > Duration::zero() ? Clock::now() + d : Clock::now();
  return Timer(TimerService::Get().Add(at, std::move(fn)));
}

}  // namespace platform
