/*
 * Shares a limited set of threads among all groups. Notify collects items in the group's entry and
 * puts its name in ready_; Work takes the front name, moves the items out and runs the job without
 * mu_, then queues the group again or erases it. The queued and running flags keep a group in
 * ready_ at most once and on one thread at a time.
 */
#include "foundation/keyed_runner.hpp"

#include <exception>

#include "platform/log.hpp"

namespace foundation {

// With a limit of 0 no thread would ever start, so it becomes 1.
KeyedRunner::KeyedRunner(std::string name, size_t max_parallel, Job job)
    : name_(std::move(name)),
      max_parallel_(max_parallel == 0 ? 1 : max_parallel),
      job_(std::move(job)),
      ctx_(platform::Context::WithCancel(platform::Context::Background())) {}

KeyedRunner::~KeyedRunner() { Stop(); }

void KeyedRunner::Notify(const std::string& group, const std::string& item) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  auto& g = groups_[group];
  // Notifying x, y, x before the job starts leaves x, y.
  if (g.seen.insert(item).second) g.items.push_back(item);
  if (g.queued || g.running) return;
  g.queued = true;
  ready_.push_back(group);
  if (idle_ > 0) {
    wake_.notify_one();
  } else if (threads_.size() < max_parallel_) {
    threads_.emplace_back([this] { Work(); });
  }
  // Otherwise every thread is busy and the group waits its turn.
}

void KeyedRunner::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopped_ || !ready_.empty(); });
    --idle_;
    if (stopped_) return;
    std::string name = std::move(ready_.front());
    ready_.pop_front();
    auto& g = groups_[name];
    g.queued = false;
    g.running = true;
    std::vector<std::string> items = std::move(g.items);
    g.items.clear();
    // Cleared before the job runs, so an item notified during the job counts as new.
    g.seen.clear();
    ++running_;
    lock.unlock();
    try {
      job_(ctx_, name, std::move(items));
    } catch (const std::exception& e) {
      platform::log::Error("job failed", {{"runner", name_}, {"group", name}, {"error", e.what()}});
    }
    lock.lock();
    --running_;
    // The entry still exists: a group is erased only here, by the thread that ran it.
    auto it = groups_.find(name);
    it->second.running = false;
    if (!stopped_ && !it->second.items.empty()) {
      // Notified while running: run again, behind the groups already waiting.
      it->second.queued = true;
      ready_.push_back(name);
    } else {
      groups_.erase(it);
    }
  }
}

void KeyedRunner::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    if (!stopped_) {
      stopped_ = true;
      ctx_.Cancel();
      ready_.clear();
    }
    threads.swap(threads_);
  }
  wake_.notify_all();
  // Joined without mu_, which Work needs to finish. A job must not call Stop, as its thread would
  // join itself.
  for (auto& t : threads) t.join();
}

size_t KeyedRunner::Busy() const {
  std::lock_guard lock(mu_);
  return running_ + ready_.size();
}

}  // namespace foundation
