#include "slotd/src/scenario/runner.hpp"

#include <algorithm>
#include <chrono>

#include "platform/log.hpp"
#include "platform/redis.hpp"
#include "platform/timefmt.hpp"
#include "slotd/src/ptl/keys.hpp"
#include "slotd/src/scenario/engine.hpp"
#include "slotd/src/scenario/task_record.hpp"

namespace slotd::scenario {

namespace log = platform::log;
using std::chrono::system_clock;

namespace {

constexpr std::string_view kHighlightDefault = "Red";
// A time-out beyond this many seconds waits the same as no time-out; it
// keeps the timer's nanosecond arithmetic inside its range.
constexpr int64_t kMaxTimeoutSec = int64_t(1) << 32;

int64_t msSince(system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(system_clock::now() - t).count();
}

std::string timestamp(system_clock::time_point t, platform::timefmt::Fraction f) {
  return platform::timefmt::FormatRFC3339(t, platform::timefmt::Zone::kLocal, f);
}

}  // namespace

Runner::Runner(Engine& engine, Task task, TaskStatus initial)
    : status(std::move(initial)),
      engine_(engine),
      task_(std::move(task)),
      ctx_(platform::Context::WithCancel(platform::Context::Background())) {
  for (const auto& c : task_.commands) {
    if (std::find(ips_.begin(), ips_.end(), c.controller_ip) == ips_.end())
      ips_.push_back(c.controller_ip);
    units_.emplace(c.controller_ip, c.unit);
  }
}

Runner::Runner(Engine& engine, Task task, TaskStatus stored, Resumed resumed)
    : Runner(engine, std::move(task), std::move(stored)) {
  deadline_ = resumed.deadline;
  resumed_ = std::move(resumed);
}

Runner::~Runner() { timer_.Stop(); }

void Runner::Start() {
  std::weak_ptr<Runner> weak = weak_from_this();
  on_cancel_ = ctx_.OnDone([weak] {
    if (auto r = weak.lock()) {
      std::lock_guard lock(r->mu_);
      r->cancelled_ = true;
      r->post();
    }
  });
  std::lock_guard lock(mu_);
  post();
}

void Runner::Offer(const ptl::ButtonEvent& ev) {
  if (!units_.contains({ev.controller_ip, ev.unit})) return;
  std::lock_guard lock(mu_);
  if (done_ || queue_.size() >= kButtonQueue) return;
  queue_.push_back(ev);
  post();
}

void Runner::Release() {
  {
    std::lock_guard lock(mu_);
    // A task already ending finishes on its own; its step is waited for
    // below all the same, so that its records are written when this returns.
    if (!done_) {
      done_ = true;
      released_ = true;
      queue_.clear();
    }
  }
  // Drops the applies still queued for a bus; nothing is switched off.
  ctx_.Cancel();
  {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return !scheduled_; });
  }
  // No step runs any more, so the timer is no longer touched by one.
  timer_.Stop();
}

bool Runner::released() {
  std::lock_guard lock(mu_);
  return released_;
}

void Runner::post() {
  if (scheduled_ || done_) return;
  scheduled_ = true;
  engine_.pool_.Submit([self = shared_from_this()] { self->work(); });
}

void Runner::work() {
  for (;;) {
    Wake wake = Wake::kNone;
    ptl::ButtonEvent ev;
    platform::Expected<void> outcome;
    {
      std::lock_guard lock(mu_);
      auto idle = [&] {
        scheduled_ = false;
        idle_.notify_all();
      };
      if (done_) return idle();
      if (cancelled_) {
        wake = Wake::kCancel;
      } else if (timed_out_) {
        wake = Wake::kTimeout;
      } else if (applied_) {
        outcome = std::move(*applied_);
        applied_.reset();
        applying_ = false;
        wake = Wake::kApplied;
      } else if (applying_) {
        // Presses wait in the mailbox until the step's apply is done.
        return idle();
      } else if (!started_) {
        started_ = true;
        wake = Wake::kStart;
      } else if (!queue_.empty()) {
        ev = std::move(queue_.front());
        queue_.pop_front();
        wake = Wake::kButton;
      } else {
        return idle();
      }
    }
    switch (wake) {
      case Wake::kStart:
        start();
        break;
      case Wake::kCancel:
        finish(kStateCancelled);
        break;
      case Wake::kTimeout:
        finish(kStateTimeout);
        break;
      case Wake::kApplied: {
        Then then = std::move(then_);
        then_ = nullptr;
        if (then) then(std::move(outcome));
        break;
      }
      case Wake::kButton:
        onButton(ev);
        break;
      case Wake::kNone:
        break;
    }
  }
}

void Runner::applyThen(const std::string& ip, int64_t unit, ptl::DesiredState s, Then then) {
  {
    std::lock_guard lock(mu_);
    // A released task writes nothing more to its units.
    if (done_) return;
    applying_ = true;
  }
  then_ = std::move(then);
  auto done = [weak = weak_from_this()](platform::Expected<void> r) {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->mu_);
    if (self->done_) return;
    self->applied_ = std::move(r);
    self->post();
  };
  const auto& hooks = engine_.hooks_;
  if (hooks.apply_async)
    hooks.apply_async(ctx_, ip, unit, s, std::move(done));
  else if (hooks.apply)
    done(hooks.apply(ctx_, ip, unit, s));
  else
    done(platform::Fail("apply hook not set"));
}

namespace {

void logFailure(const platform::Expected<void>& r, const TaskCommand& c, std::string_view failure) {
  if (!r) log::Warn(failure, {{"ip", c.controller_ip}, {"unit", c.unit}, {"error", r.error()}});
}

std::string highlightColor(const Task& t) {
  return t.highlight_color.empty() ? std::string(kHighlightDefault) : t.highlight_color;
}

std::string_view failureOf(std::string_view mode) {
  if (mode == kModeFire) return "fire apply failed";
  if (mode == kModeGuide) return "guide apply failed";
  return "confirm apply failed";
}

}  // namespace

void Runner::start() {
  if (task_.mode == kModeGuide) {
    order_ = task_.commands;
    std::stable_sort(order_.begin(), order_.end(), [](const TaskCommand& a, const TaskCommand& b) {
      return a.priority < b.priority;
    });
  }
  if (resumed_) return resume();
  if (task_.mode == kModeGuide && order_.empty()) return finish(kStateCompleted);
  saveRecord();
  const std::string_view failure = failureOf(task_.mode);
  if (task_.mode == kModeGuide) {
    for (const auto& c : order_) {
      const std::string& color = task_.base_color.empty() ? c.color : task_.base_color;
      plan_.push_back({&c, {true, c.number, c.sub, color}, failure});
    }
    const TaskCommand& first = order_.front();
    plan_.push_back({&first, {true, first.number, first.sub, highlightColor(task_)}, failure});
  } else {
    for (const auto& c : task_.commands)
      plan_.push_back({&c, {true, c.number, c.sub, c.color}, failure});
    awaited_ = units_;
  }
  light(0);
}

// resume takes a stored task up where its record leaves it: confirmed
// units dark, the awaited ones lit as before, a guide task's highlight on
// its current command, the time-out at the stored deadline.
void Runner::resume() {
  if (!resumed_->cancel_reason.empty()) {
    {
      std::unique_lock lock(engine_.mu_);
      status.reason = resumed_->cancel_reason;
    }
    return finish(kStateCancelled);
  }
  // A fire task has no time-out: it only finishes its lighting.
  if (task_.mode != kModeFire && deadline_ && system_clock::now() >= *deadline_)
    return finish(kStateTimeout);

  std::set<std::pair<std::string, int64_t>> confirmed;
  for (const auto& c : status.confirmations) confirmed.emplace(c.controller_ip, c.unit);
  const std::string_view failure = failureOf(task_.mode);
  std::vector<const TaskCommand*> pending;
  if (task_.mode == kModeGuide) {
    step_ = std::min(status.confirmations.size(), order_.size());
    confirmed.clear();
    for (size_t i = 0; i < step_; ++i) confirmed.emplace(order_[i].controller_ip, order_[i].unit);
    for (size_t i = step_; i < order_.size(); ++i) pending.push_back(&order_[i]);
  } else if (task_.mode == kModeConfirm) {
    for (const auto& u : units_)
      if (!confirmed.contains(u)) awaited_.insert(u);
    for (const auto& c : task_.commands)
      if (awaited_.contains({c.controller_ip, c.unit})) pending.push_back(&c);
  } else {
    for (const auto& c : task_.commands) pending.push_back(&c);
  }
  if (pending.empty()) return finish(kStateCompleted);

  std::set<std::pair<std::string, int64_t>> lit;
  for (const auto* c : pending) lit.emplace(c->controller_ip, c->unit);
  for (const auto& c : task_.commands) {
    const std::pair<std::string, int64_t> u{c.controller_ip, c.unit};
    if (confirmed.contains(u) && !lit.contains(u)) {
      plan_.push_back({&c, ptl::DesiredState{}, failure});
      lit.insert(u);  // each unit once
    }
  }
  for (const auto* c : pending) {
    std::string color = c->color;
    if (task_.mode == kModeGuide && !task_.base_color.empty()) color = task_.base_color;
    plan_.push_back({c, {true, c->number, c->sub, color}, failure});
  }
  if (task_.mode == kModeGuide) {
    const TaskCommand& cur = order_[step_];
    plan_.push_back({&cur, {true, cur.number, cur.sub, highlightColor(task_)}, failure});
  }
  light(0);
}

// light applies the i-th entry of the lighting plan, then the next, one
// after another.
void Runner::light(size_t i) {
  if (i == plan_.size()) {
    plan_.clear();
    return lit();
  }
  const Lighting& l = plan_[i];
  applyThen(l.cmd->controller_ip, l.cmd->unit, l.state, [this, i](platform::Expected<void> r) {
    logFailure(r, *plan_[i].cmd, plan_[i].failure);
    light(i + 1);
  });
}

// lit: every unit of the task shows the state the task stands at.
void Runner::lit() {
  const std::string_view mode = task_.mode;
  if (mode == kModeFire) {
    {
      std::unique_lock lock(engine_.mu_);
      status.confirmed = status.total;
    }
    return finish(kStateCompleted);
  }
  if (mode == kModeGuide) {
    {
      std::unique_lock lock(engine_.mu_);
      status.current = order_[step_];
    }
    return startTimer();
  }
  startTimer();
  if (awaited_.empty()) finish(kStateCompleted);
}

// startTimer starts the task's time-out, counted from the end of the
// initial lighting; a resumed task keeps its stored deadline.
void Runner::startTimer() {
  if (task_.timeout_sec <= 0) return;
  if (!deadline_) {
    deadline_ =
        system_clock::now() + std::chrono::seconds(std::min(task_.timeout_sec, kMaxTimeoutSec));
    saveRecord();
  }
  std::weak_ptr<Runner> weak = weak_from_this();
  const auto d =
      std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline_ - system_clock::now());
  timer_ = platform::AfterFunc(d, [weak] {
    if (auto r = weak.lock()) {
      std::lock_guard lock(r->mu_);
      r->timed_out_ = true;
      r->post();
    }
  });
}

// saveRecord stores the task as it stands: a guide task's current command
// is the one its step highlights (or is about to).
void Runner::saveRecord() {
  RunningRecord rec;
  rec.task = task_;
  {
    std::shared_lock lock(engine_.mu_);
    rec.status = status;
  }
  if (task_.mode == kModeGuide) {
    rec.status.current.reset();
    if (step_ < order_.size()) rec.status.current = order_[step_];
  }
  rec.deadline = deadline_;
  // Before the timer runs, the deadline it will have at the earliest.
  if (!rec.deadline && task_.timeout_sec > 0 && task_.mode != kModeFire)
    rec.deadline =
        system_clock::now() + std::chrono::seconds(std::min(task_.timeout_sec, kMaxTimeoutSec));
  engine_.storeRunning(rec);
}

void Runner::onButton(const ptl::ButtonEvent& ev) {
  if (task_.mode == kModeConfirm) {
    if (awaited_.erase({ev.controller_ip, ev.unit}) == 0) return;
    confirm(ev, nullptr, [this] {
      if (awaited_.empty()) finish(kStateCompleted);
    });
    return;
  }
  if (task_.mode != kModeGuide || step_ >= order_.size()) return;
  const TaskCommand& cur = order_[step_];
  if (ev.controller_ip != cur.controller_ip || ev.unit != cur.unit) return;
  const TaskCommand* next = step_ + 1 < order_.size() ? &order_[step_ + 1] : nullptr;
  // The next press is matched against the next command at once.
  ++step_;
  confirm(ev, next, [this] {
    if (step_ == order_.size()) finish(kStateCompleted);
  });
}

// confirm records a press of an awaited unit, stores the task's record,
// switches the unit off, moves a guide task's highlight to `next`, reports
// the new status and then runs `after`.
void Runner::confirm(const ptl::ButtonEvent& ev, const TaskCommand* next,
                     std::function<void()> after) {
  const auto now = system_clock::now();
  Confirmation c;
  c.controller_ip = ev.controller_ip;
  c.unit = ev.unit;
  c.button_type = ev.button_type;
  c.timestamp = timestamp(now, platform::timefmt::Fraction::kNanos);
  if (auto v = engine_.rdb_->Get(ctx_, keys::Actual(ev.controller_ip, ev.unit)); v) {
    ptl::ActualState a;
    if (ptl::DecodeActualState(*v, a)) {
      c.actual_number = a.number;
      c.actual_sub = a.sub;
    }
  }
  {
    std::unique_lock lock(engine_.mu_);
    c.elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - status.started).count();
    status.confirmations.push_back(std::move(c));
    status.confirmed = int64_t(status.confirmations.size());
  }
  // The press is kept before anything else happens: a take-over after this
  // point counts it, and switches the unit off if this process did not.
  saveRecord();
  applyThen(ev.controller_ip, ev.unit, ptl::DesiredState{},
            [this, next, after = std::move(after)](platform::Expected<void>) mutable {
              if (task_.mode != kModeGuide || !next) {
                report(next);
                return after();
              }
              applyThen(next->controller_ip, next->unit,
                        ptl::DesiredState{true, next->number, next->sub, highlightColor(task_)},
                        [this, next, after = std::move(after)](platform::Expected<void> r) {
                          logFailure(r, *next, "guide apply failed");
                          report(next);
                          after();
                        });
            });
}

// report publishes the status after a confirmation, with a guide task's
// highlight moved to `next`.
void Runner::report(const TaskCommand* next) {
  if (released()) return;
  TaskStatus snap;
  {
    std::unique_lock lock(engine_.mu_);
    if (task_.mode == kModeGuide) {
      if (next)
        status.current = *next;
      else
        status.current.reset();
    }
    snap = status;
  }
  engine_.publishEvent(snap);
  engine_.callWebhooks("task_confirmed", *this, snap);
}

void Runner::finish(std::string_view state) {
  {
    std::lock_guard lock(mu_);
    if (released_) return;
    done_ = true;
    queue_.clear();
  }
  timer_.Stop();
  ctx_.Cancel();
  TaskStatus snap;
  {
    std::unique_lock lock(engine_.mu_);
    status.state = std::string(state);
    status.finished_at = timestamp(system_clock::now(), platform::timefmt::Fraction::kNone);
    status.elapsed_ms = msSince(status.started);
    snap = status;
  }
  engine_.storeFinal(snap);
  engine_.publishEvent(snap);
  engine_.callWebhooks("task_" + std::string(state), *this, snap);
  engine_.remove(snap.id, this);
  log::Info("task finished", {{"id", snap.id},
                              {"mode", snap.mode},
                              {"state", snap.state},
                              {"elapsed_ms", *snap.elapsed_ms}});
}

}  // namespace slotd::scenario
