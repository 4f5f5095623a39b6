/*
 * Hands jobs from many callers to one thread, in the order they were posted. Post queues a job
 * under mu_ and starts the thread if needed; loop takes the front job and gives it to runOne
 * without holding mu_, so a slow job blocks neither Post nor Stop. runOne decides whether the job
 * may still start. Stop must come before Join, since loop leaves only once stopped_ is set.
 */
#include "foundation/device/worker.hpp"

#include <exception>
#include <system_error>

#include "foundation/instance.hpp"
#include "platform/log.hpp"

namespace foundation::device {

using platform::Clock;
using platform::Context;
using platform::Error;
using platform::Expected;

Worker::Worker(std::string name)
    : name_(std::move(name)), stop_(Context::WithCancel(Context::Background())) {}

Worker::~Worker() {
  Stop();
  Join();
}

Expected<void> Worker::Post(const Context& caller, Clock::time_point deadline, Run run,
                            Skipped skipped) {
  std::lock_guard lock(mu_);
  if (stopped_) return platform::Fail(kDeviceRemoved);
  if (!thread_started_) {
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error& e) {
      // thread_started_ stays false here, so the next Post tries to start the thread again.
      return platform::Fail("start worker " + name_ + ": " + e.code().message());
    }
    thread_started_ = true;
  }
  queue_.push_back(Job{caller, deadline, std::move(run), std::move(skipped)});
  wake_.notify_one();
  return {};
}

void Worker::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
    if (stopped_) break;
    {
      // Scoped: what the job holds is released before the next one starts.
      Job job = std::move(queue_.front());
      queue_.pop_front();
      // Set under the same lock as the pop, so Busy never reports an idle worker between the two.
      running_ = true;
      lock.unlock();
      runOne(job);
    }
    lock.lock();
    running_ = false;
  }
  thread_done_ = true;
}

void Worker::runOne(Job& job) {
  // If the caller's context has ended, its own error is the reason given; with a live caller it is
  // the passed deadline.
  if (Clock::now() >= job.deadline || job.caller.Done()) {
    if (job.skipped)
      job.skipped(
          job.caller.Err().value_or(Error(kDeadlineBeforeStart, platform::ErrorKind::kDeadline)));
    return;
  }
  // Asked at the start and not in Post: a job queued while active is refused if the lease has gone
  // since.
  if (!Fence()) {
    // This instance stands by: the active one drives the device.
    if (job.skipped) job.skipped(FencedError());
    return;
  }
  Context ctx = Context::WithDeadline(job.caller, job.deadline);
  // The worker's stop ends the job's context too.
  auto on_stop = stop_.OnDone([ctx] { ctx.Cancel(); });
  try {
    job.run(ctx);
  } catch (const std::exception& e) {
    platform::log::Error("device job failed", {{"device", name_}, {"error", e.what()}});
  }
}

void Worker::Stop() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    dropped.swap(queue_);
    if (!thread_started_) thread_done_ = true;
  }
  stop_.Cancel();
  wake_.notify_all();
  // The callbacks run after mu_ is released, so one may call Post or Pending without deadlock.
  const Error removed(kDeviceRemoved, platform::ErrorKind::kCanceled);
  for (auto& j : dropped)
    if (j.skipped) j.skipped(removed);
}

void Worker::Join() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock but joined without it, because loop needs mu_ to finish; a second
    // Join finds no thread.
    t.swap(thread_);
  }
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    // The last owner let go from inside a job; the thread ends right after.
    t.detach();
    return;
  }
  t.join();
}

bool Worker::Stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

bool Worker::Busy() const {
  std::lock_guard lock(mu_);
  return running_ || !queue_.empty();
}

size_t Worker::Pending() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

bool Worker::Finished() const {
  std::lock_guard lock(mu_);
  return stopped_ && (thread_done_ || !thread_started_);
}

}  // namespace foundation::device
