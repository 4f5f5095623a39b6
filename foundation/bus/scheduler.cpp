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
    : device_(std::move(device)),
      metrics_(metrics),
      limits_(limits),
      queue_gauge_(metrics.queue_length ? &metrics.queue_length->With({device_}) : nullptr) {}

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
    setQueueGauge(priority_.size() + normal_.size());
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
  setQueueGauge(0);
}

void Scheduler::setQueueGauge(size_t length) {
  if (queue_gauge_) queue_gauge_->Set(static_cast<double>(length));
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
      setQueueGauge(priority_.size() + normal_.size());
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
  Series& series = seriesOf(cmd.operation);
  Expected<void> r;
  for (auto& step : cmd.steps) {
    const auto start = std::chrono::steady_clock::now();
    r = step(ctx);
    record(cmd.operation, series, r.has_value(),
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!r) break;
  }
  return r;
}

Scheduler::Series& Scheduler::seriesOf(const std::string& operation) {
  if (auto it = series_.find(operation); it != series_.end()) return it->second;
  Series s;
  if (metrics_.duration) s.duration = &metrics_.duration->With({device_, operation});
  return series_.emplace(operation, s).first->second;
}

void Scheduler::record(const std::string& operation, Series& series, bool ok, double seconds) {
  if (metrics_.requests) {
    // A status gets its series when it first happens.
    auto*& counter = ok ? series.ok : series.error;
    if (!counter) counter = &metrics_.requests->With({device_, operation, ok ? "ok" : "error"});
    counter->Inc();
  }
  if (series.duration) series.duration->Observe(seconds);
}

}  // namespace foundation::bus
