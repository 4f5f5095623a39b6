#include "foundation/bus/scheduler.hpp"

#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/metrics.hpp"

namespace foundation::bus {

using platform::Expected;

platform::Error Canceled() {
  return platform::Error("context canceled", platform::ErrorKind::kCanceled);
}

Scheduler::Scheduler(std::string device, Metrics metrics, Limits limits)
    : device_(std::move(device)), metrics_(metrics), limits_(limits) {}

Scheduler::~Scheduler() = default;

size_t Scheduler::QueueLength() const {
  std::lock_guard lock(mu_);
  return priority_.size() + normal_.size();
}

bool Scheduler::Stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

Expected<void> Scheduler::Submit(Command cmd) {
  auto pending = Enqueue(std::move(cmd));
  if (!pending) return std::unexpected(pending.error());
  return Await(*pending);
}

Expected<Pending> Scheduler::Enqueue(Command cmd) {
  auto q = std::make_unique<Queued>();
  Pending pending;
  pending.operation = cmd.operation;
  pending.result = q->result.get_future().share();
  q->cmd = std::move(cmd);
  const bool priority = q->cmd.lane == Lane::kPriority;
  {
    std::unique_lock lock(mu_);
    auto& queue = priority ? priority_ : normal_;
    const size_t capacity = priority ? limits_.priority_capacity : limits_.normal_capacity;
    if (!space_cv_.wait_for(lock, limits_.queue_timeout,
                            [&] { return stopped_ || queue.size() < capacity; }))
      return platform::Fail(
          fmt::format("scheduler {}: {} queue timeout", device_, pending.operation),
          platform::ErrorKind::kDeadline);
    if (stopped_) return std::unexpected(Canceled());
    queue.push_back(std::move(q));
  }
  work_cv_.notify_one();
  pending.deadline = std::chrono::steady_clock::now() + limits_.result_timeout;
  return pending;
}

Expected<void> Scheduler::Await(const Pending& pending, Since since) const {
  const auto deadline = since == Since::kQueued
                            ? pending.deadline
                            : std::chrono::steady_clock::now() + limits_.result_timeout;
  if (pending.result.wait_until(deadline) != std::future_status::ready)
    return platform::Fail(
        fmt::format("scheduler {}: {} result timeout", device_, pending.operation),
        platform::ErrorKind::kDeadline);
  return pending.result.get();
}

void Scheduler::drain(const platform::Error& err) {
  std::deque<std::unique_ptr<Queued>> left;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    stopped_ = true;
    for (auto& q : priority_) left.push_back(std::move(q));
    for (auto& q : normal_) left.push_back(std::move(q));
    priority_.clear();
    normal_.clear();
  }
  work_cv_.notify_all();
  space_cv_.notify_all();
  for (auto& q : left) q->result.set_value(std::unexpected(err));
  if (metrics_.queue_length) metrics_.queue_length->With({device_}).Set(0);
}

Expected<void> Scheduler::Run(const platform::Context& ctx) {
  platform::log::Info("bus scheduler started", {{"ip", device_}});
  {
    std::lock_guard lock(mu_);
    stopping_ = false;
    stopped_ = false;
  }
  // The end of the context fails whatever is queued at once, even while the
  // worker still waits on the device for the command in progress.
  auto stop = ctx.OnDone([this] { drain(Canceled()); });
  for (;;) {
    std::unique_ptr<Queued> q;
    {
      std::unique_lock lock(mu_);
      work_cv_.wait(lock, [&] { return stopping_ || !priority_.empty() || !normal_.empty(); });
      if (stopping_) break;
      auto& queue = !priority_.empty() ? priority_ : normal_;
      q = std::move(queue.front());
      queue.pop_front();
    }
    space_cv_.notify_all();
    q->result.set_value(execute(q->cmd, ctx));
  }
  const platform::Error err = ctx.Err().value_or(Canceled());
  drain(err);
  platform::log::Info("bus scheduler stopped", {{"ip", device_}});
  return std::unexpected(err);
}

Expected<void> Scheduler::execute(Command& cmd, const platform::Context& ctx) {
  if (cmd.admit) {
    if (auto ok = cmd.admit(); !ok) return ok;
  }
  Expected<void> r;
  for (auto& step : cmd.steps) {
    const auto start = std::chrono::steady_clock::now();
    r = step(ctx);
    record(cmd.operation, r.has_value(),
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!r) break;
  }
  return r;
}

void Scheduler::record(const std::string& operation, bool ok, double seconds) {
  if (metrics_.requests) metrics_.requests->With({device_, operation, ok ? "ok" : "error"}).Inc();
  if (metrics_.duration) metrics_.duration->With({device_, operation}).Observe(seconds);
  if (metrics_.queue_length)
    metrics_.queue_length->With({device_}).Set(static_cast<double>(QueueLength()));
}

}  // namespace foundation::bus
