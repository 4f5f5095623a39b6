/*
 * Runs the commands of one device one after another on the thread that calls Run, taking the
 * priority lane before the normal one. Enqueue and EnqueueItems block for room in a lane, whereas
 * Post puts its command on a waiting list when the lane is full and is told the outcome by
 * callback. Each queued entry carries an `answer` function, called by the worker after the command
 * or by drain when the scheduler stops. mu_ guards the lanes, the waiting lists, the queue length
 * and the stop flags; commands and answers run outside it.
 */
#include "foundation/bus/scheduler.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "foundation/instance.hpp"
#include "platform/log.hpp"
#include "platform/metrics.hpp"
#include "platform/timer.hpp"

namespace foundation::bus {

using platform::Expected;

platform::Error Canceled() {
  return platform::Error("context canceled", platform::ErrorKind::kCanceled);
}

// Reply: the outcome of one posted command, given once, by whichever comes
// first of the worker, a time-out of the timer, or a stop of the scheduler.
// Its lock guards the flag, the callback and the pending timer; the timer's
// function holds the reply weakly, so an answered reply goes away at once.
struct Scheduler::Reply : std::enable_shared_from_this<Reply> {
  Reply(Done d, std::string queue_text, std::string result_text)
      : done(std::move(d)),
        queue_timeout(std::move(queue_text)),
        result_timeout(std::move(result_text)) {}

  // The callback is moved out under the lock and called after it is released, so it may take its
  // time or post again. Later answers find the flag set and do nothing, which settles the race
  // between worker, timer and stop.
  void Answer(Expected<void> r) {
    Done d;
    {
      std::lock_guard lock(mu);
      if (answered) return;
      answered = true;
      d = std::move(done);
      timer.Stop();
    }
    d(std::move(r));
  }

  // Limit (re)starts the time-out: after d the reply fails with `text`.
  void Limit(std::chrono::milliseconds d, const std::string& text) {
    std::lock_guard lock(mu);
    // Post and the worker call Limit after releasing the scheduler's lock, when the command may
    // already be answered; no new timer is started then.
    if (answered) return;
    timer.Stop();
    timer = platform::AfterFunc(d, [weak = weak_from_this(), text] {
      if (auto self = weak.lock())
        self->Answer(platform::Fail(text, platform::ErrorKind::kDeadline));
    });
  }

  bool Answered() {
    std::lock_guard lock(mu);
    return answered;
  }

  std::mutex mu;
  Done done;
  bool answered = false;
  platform::Timer timer;
  // Both texts are made when the command is posted, as the command itself is moved into the queue.
  const std::string queue_timeout;
  const std::string result_timeout;
};

Scheduler::Scheduler(std::string device, Metrics metrics, Limits limits)
    : device_(std::move(device)),
      metrics_(metrics),
      limits_(limits),
      queue_gauge_(metrics.queue_length ? &metrics.queue_length->With({device_}) : nullptr) {}

// Whatever is still queued (a scheduler whose loop never ran) is answered,
// so that no poster waits on a callback that would never come.
Scheduler::~Scheduler() { drain(Canceled()); }

size_t Scheduler::QueueLength() const {
  std::lock_guard lock(mu_);
  return waiting_;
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
  std::promise<Expected<void>> result;
  pending.result = result.get_future().share();
  // A promise takes one value and a second set_value throws, so an entry must be answered either
  // by run or by drain, never by both. Each of them first moves the entry out of its queue under
  // the lock, which ensures this.
  q->answer = [result = std::move(result)](Expected<void> r) mutable {
    result.set_value(std::move(r));
  };
  q->cmd = std::move(cmd);
  // Read before the entry is moved into push.
  const bool priority = q->cmd.lane == Lane::kPriority;
  if (auto r = push(std::move(q), priority, pending.operation); !r)
    return std::unexpected(r.error());
  // The limit starts once the command has its place, so the time spent waiting for room is not
  // charged to it.
  pending.deadline = std::chrono::steady_clock::now() + limits_.result_timeout;
  return pending;
}

Expected<void> Scheduler::push(std::unique_ptr<Queued> q, bool priority,
                               const std::string& operation) {
  {
    std::unique_lock lock(mu_);
    auto& queue = priority ? priority_ : normal_;
    const size_t capacity = priority ? limits_.priority_capacity : limits_.normal_capacity;
    // A stop ends this wait as well as free room does, hence the check of stopped_ afterwards.
    // Room is counted in entries: a command with fifty items takes one place, whatever it adds to
    // the queue length.
    if (!space_cv_.wait_for(lock, limits_.queue_timeout,
                            [&] { return stopped_ || queue.size() < capacity; }))
      return platform::Fail(fmt::format("scheduler {}: {} queue timeout", device_, operation),
                            platform::ErrorKind::kDeadline);
    if (stopped_) return std::unexpected(Canceled());
    waiting_ += Weight(*q);
    queue.push_back(std::move(q));
    setQueueGauge(waiting_);
  }
  work_cv_.notify_one();
  return {};
}

Expected<void> Scheduler::EnqueueItems(ItemsCommand cmd) {
  auto outcomes = cmd.outcomes;
  auto q = std::make_unique<Queued>();
  q->answer = [outcomes](Expected<void> r) {
    // Success needs no action, as executeItems has given every item its outcome by then.
    if (!r) outcomes->FailRest(r.error());
  };
  const bool priority = cmd.priority;
  const std::string operation = cmd.operation;
  q->items = std::make_unique<ItemsCommand>(std::move(cmd));
  auto r = push(std::move(q), priority, operation);
  // A refused entry is dropped without its `answer` being called, so the items are failed here;
  // otherwise a caller in Collect would wait for its time-out.
  if (!r) outcomes->FailRest(r.error());
  return r;
}

void Scheduler::Post(Command cmd, Done done) {
  auto reply = std::make_shared<Reply>(
      std::move(done), fmt::format("scheduler {}: {} queue timeout", device_, cmd.operation),
      fmt::format("scheduler {}: {} result timeout", device_, cmd.operation));
  auto q = std::make_unique<Queued>();
  q->answer = [reply](Expected<void> r) { reply->Answer(std::move(r)); };
  q->reply = reply;
  q->cmd = std::move(cmd);
  const bool priority = q->cmd.lane == Lane::kPriority;
  // The case is chosen under the lock and acted on after it, because Answer runs the caller's
  // callback, which may call back into this scheduler and would block on mu_.
  enum { kRefused, kQueued, kWaiting } where = kRefused;
  {
    std::lock_guard lock(mu_);
    auto& queue = priority ? priority_ : normal_;
    auto& waiting = priority ? priority_waiting_ : normal_waiting_;
    const size_t capacity = priority ? limits_.priority_capacity : limits_.normal_capacity;
    // A post joins the lane directly only when no earlier one is waiting, even if there is room,
    // so posts of one lane keep their order.
    if (stopped_) {
      where = kRefused;
    } else if (waiting.empty() && queue.size() < capacity) {
      waiting_ += Weight(*q);
      queue.push_back(std::move(q));
      setQueueGauge(waiting_);
      where = kQueued;
    } else {
      // Not part of waiting_ yet; admitWaiting adds it when it enters the lane.
      waiting.push_back(std::move(q));
      where = kWaiting;
    }
  }
  switch (where) {
    case kRefused:
      reply->Answer(std::unexpected(Canceled()));
      return;
    case kQueued:
      work_cv_.notify_one();
      reply->Limit(limits_.result_timeout, reply->result_timeout);
      return;
    case kWaiting:
      reply->Limit(limits_.queue_timeout, reply->queue_timeout);
      return;
  }
}

// The caller holds mu_. Answered() takes the reply's lock inside it, which works because Answer
// releases that lock before the callback runs. The admitted replies are only collected in
// `started`, and the caller starts their result limits once mu_ is released.
void Scheduler::admitWaiting(bool priority, std::vector<std::shared_ptr<Reply>>& started) {
  auto& queue = priority ? priority_ : normal_;
  auto& waiting = priority ? priority_waiting_ : normal_waiting_;
  const size_t capacity = priority ? limits_.priority_capacity : limits_.normal_capacity;
  while (!waiting.empty() && queue.size() < capacity) {
    auto q = std::move(waiting.front());
    waiting.pop_front();
    // One whose queue limit has passed is answered already: it never runs.
    if (q->reply->Answered()) continue;
    started.push_back(q->reply);
    waiting_ += Weight(*q);
    queue.push_back(std::move(q));
  }
}

void Scheduler::startResultLimits(const std::vector<std::shared_ptr<Reply>>& started) const {
  for (const auto& r : started) r->Limit(limits_.result_timeout, r->result_timeout);
}

// kQueued counts from the time the command was queued; otherwise a full limit starts with this
// call. Giving up does not withdraw the command: it stays queued and may still run.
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

// Entries are moved out under the lock and answered after it, since an answer may run a caller's
// callback. A second call finds the lists empty, so the end of the context and the end of Run may
// both come here. The command in progress is in no list and is answered by run.
void Scheduler::drain(const platform::Error& err) {
  std::deque<std::unique_ptr<Queued>> left;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    stopped_ = true;
    for (auto* queue : {&priority_, &normal_, &priority_waiting_, &normal_waiting_}) {
      for (auto& q : *queue) left.push_back(std::move(q));
      queue->clear();
    }
    waiting_ = 0;
  }
  work_cv_.notify_all();
  space_cv_.notify_all();
  for (auto& q : left) q->answer(std::unexpected(err));
  setQueueGauge(0);
}

void Scheduler::setQueueGauge(size_t length) {
  if (queue_gauge_) queue_gauge_->Set(static_cast<double>(length));
}

Expected<void> Scheduler::Run(const platform::Context& ctx) {
  platform::log::Info("bus scheduler started", {{"ip", device_}});
  {
    std::lock_guard lock(mu_);
    // Clearing the flags lets a stopped scheduler run again. It has to happen before OnDone is
    // registered, or the stop of a context that ends early could be wiped out.
    stopping_ = false;
    stopped_ = false;
  }
  // The end of the context fails whatever is queued at once, even while the
  // worker still waits on the device for the command in progress.
  auto stop = ctx.OnDone([this] { drain(Canceled()); });
  std::vector<std::shared_ptr<Reply>> started;
  for (;;) {
    std::unique_ptr<Queued> q;
    {
      std::unique_lock lock(mu_);
      work_cv_.wait(lock, [&] { return stopping_ || !priority_.empty() || !normal_.empty(); });
      // Stopping wins over queued work, which is left for drain to answer.
      if (stopping_) break;
      q = takeFront(!priority_.empty(), started);
    }
    // Submitters of both lanes wait on this one condition, so all are woken; waking a single one
    // might pick the lane that is still full.
    space_cv_.notify_all();
    if (!started.empty()) {
      startResultLimits(started);
      started.clear();
    }
    run(*q, ctx);
  }
  const platform::Error err = ctx.Err().value_or(Canceled());
  drain(err);
  platform::log::Info("bus scheduler stopped", {{"ip", device_}});
  // The loop ends only by a stop, so Run returns an error even after an orderly one.
  return std::unexpected(err);
}

// The caller holds mu_ and has checked that the lane is not empty.
std::unique_ptr<Scheduler::Queued> Scheduler::takeFront(
    bool priority, std::vector<std::shared_ptr<Reply>>& started) {
  auto& queue = priority ? priority_ : normal_;
  auto q = std::move(queue.front());
  queue.pop_front();
  // The items of a command count as waiting until each is taken up.
  if (!q->items) waiting_ -= std::min<size_t>(waiting_, 1);
  // Posted commands waiting for room take it before blocked submitters.
  admitWaiting(priority, started);
  setQueueGauge(waiting_);
  return q;
}

// Replaces what the running command adds to the queue length: with 12 waiting, going from 3 to 2
// gives 11. The subtraction is capped because drain may have set waiting_ to 0 meanwhile, and the
// unsigned count would wrap.
void Scheduler::itemShown(size_t before, size_t after) {
  if (before == after) return;
  std::lock_guard lock(mu_);
  waiting_ -= std::min(waiting_, before);
  waiting_ += after;
  setQueueGauge(waiting_);
}

// Called without mu_ held. The answer runs on the worker's thread, so a slow callback delays the
// next command.
void Scheduler::run(Queued& q, const platform::Context& ctx) {
  q.answer(q.items ? executeItems(*q.items, ctx) : execute(q.cmd, ctx));
}

void Scheduler::servePriority(const platform::Context& ctx) {
  // A priority command may itself carry items and come back here through executeItems; the flag
  // stops that nesting. It has no lock, as only the worker's thread touches it.
  if (serving_priority_) return;
  serving_priority_ = true;
  std::vector<std::shared_ptr<Reply>> started;
  for (;;) {
    std::unique_ptr<Queued> q;
    {
      std::lock_guard lock(mu_);
      if (stopping_ || priority_.empty()) break;
      q = takeFront(true, started);
    }
    space_cv_.notify_all();
    if (!started.empty()) {
      startResultLimits(started);
      started.clear();
    }
    run(*q, ctx);
  }
  serving_priority_ = false;
}

Expected<void> Scheduler::executeItems(ItemsCommand& cmd, const platform::Context& ctx) {
  // Exchanges takes a plain function pointer, so the callback cannot capture; this struct carries
  // its state and must live as long as `ex`.
  struct Counting {
    Scheduler* self;
    const std::string* operation;
    Series* series;
  } counting{this, &cmd.operation, &seriesOf(cmd.operation)};
  Exchanges ex(
      ctx,
      [](void* p, bool ok, double seconds) {
        auto* c = static_cast<Counting*>(p);
        c->self->record(*c->operation, *c->series, ok, seconds);
      },
      &counting);
  auto& outcomes = *cmd.outcomes;
  const size_t n = outcomes.Count();
  // What this command adds to the queue length: its waiting items.
  size_t shown = Shown(cmd, n);
  for (size_t i = 0; i < n; ++i) {
    if (ctx.Done()) break;
    // Writes overtake the rest of a long command at every item boundary.
    if (i > 0) servePriority(ctx);
    // Items still to come, without the one about to run. With 10 items and a window of 3, the
    // first shows min(9, 2) = 2, the ninth min(1, 2) = 1 and the last 0. A window of 0 shows 9, 8
    // and so on, and must skip the subtraction, which would wrap.
    const size_t now_shown = cmd.window ? std::min(n - i - 1, cmd.window - 1) : n - i - 1;
    itemShown(shown, now_shown);
    shown = now_shown;
    // Asked again for each item, and after the priority lane, whose commands may have taken a
    // while. The loop goes on, so each remaining item gets its own outcome.
    if (!Fence()) {
      outcomes.Set(i, std::unexpected(FencedError()));
      continue;
    }
    if (cmd.admit) {
      if (auto ok = cmd.admit(i); !ok) {
        outcomes.Set(i, std::move(ok));
        continue;
      }
    }
    outcomes.Set(i, cmd.run(i, ex));
  }
  // Items never reached: the scheduler is stopping.
  itemShown(shown, 0);
  outcomes.FailRest(ctx.Err().value_or(Canceled()));
  // Success even when items failed, since their errors are in the outcomes.
  return {};
}

Expected<void> Scheduler::execute(Command& cmd, const platform::Context& ctx) {
  // Asked when the command's turn comes, not when it is queued. A refusal becomes its outcome, and
  // no request is counted.
  if (cmd.admit) {
    if (auto ok = cmd.admit(); !ok) return ok;
  }
  Series& series = seriesOf(cmd.operation);
  Expected<void> r;
  for (auto& step : cmd.steps) {
    // Checked before every exchange: an instance that stopped being the
    // active one sends nothing more, whatever was queued.
    if (!Fence()) return std::unexpected(FencedError());
    const auto start = std::chrono::steady_clock::now();
    r = step(ctx);
    record(cmd.operation, series, r.has_value(),
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // The first failed step ends the command with its error; a command without steps succeeds.
    if (!r) break;
  }
  return r;
}

// Called only on the worker's thread, so series_ needs no lock. executeItems keeps the reference
// while priority commands may add entries, so the map must be one whose insertions leave
// references valid.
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
