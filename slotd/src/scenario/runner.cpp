#include "slotd/src/scenario/runner.hpp"

#include <algorithm>
#include <chrono>

#include "platform/log.hpp"
#include "platform/redis.hpp"
#include "platform/timefmt.hpp"
#include "slotd/src/ptl/keys.hpp"
#include "slotd/src/scenario/engine.hpp"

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

void Runner::post() {
  if (scheduled_ || done_) return;
  scheduled_ = true;
  engine_.pool_.Submit([self = shared_from_this()] { self->work(); });
}

bool Runner::stopped() const { return ctx_.Done(); }

void Runner::work() {
  if (!started_) {
    started_ = true;
    start();
  }
  for (;;) {
    Wake wake = Wake::kNone;
    ptl::ButtonEvent ev;
    {
      std::lock_guard lock(mu_);
      if (done_) {
        scheduled_ = false;
        return;
      }
      if (cancelled_) {
        wake = Wake::kCancel;
      } else if (timed_out_) {
        wake = Wake::kTimeout;
      } else if (!queue_.empty()) {
        ev = std::move(queue_.front());
        queue_.pop_front();
        wake = Wake::kButton;
      } else {
        scheduled_ = false;
        return;
      }
    }
    switch (wake) {
      case Wake::kCancel:
        finish(kStateCancelled);
        break;
      case Wake::kTimeout:
        finish(kStateTimeout);
        break;
      case Wake::kButton:
        onButton(ev);
        break;
      case Wake::kNone:
        break;
    }
  }
}

void Runner::applyLit(const TaskCommand& c, const std::string& color, std::string_view failure) {
  auto r = engine_.hooks_.apply(ctx_, c.controller_ip, c.unit,
                                ptl::DesiredState{true, c.number, c.sub, color});
  if (!r) log::Warn(failure, {{"ip", c.controller_ip}, {"unit", c.unit}, {"error", r.error()}});
}

void Runner::highlight(const TaskCommand& c) {
  const std::string color =
      task_.highlight_color.empty() ? std::string(kHighlightDefault) : task_.highlight_color;
  applyLit(c, color, "guide apply failed");
}

void Runner::start() {
  const std::string_view mode = task_.mode;
  if (mode == kModeGuide) {
    if (task_.commands.empty()) return finish(kStateCompleted);
    order_ = task_.commands;
    std::stable_sort(order_.begin(), order_.end(), [](const TaskCommand& a, const TaskCommand& b) {
      return a.priority < b.priority;
    });
  }
  const std::vector<TaskCommand>& lit = mode == kModeGuide ? order_ : task_.commands;
  for (const auto& c : lit) {
    if (stopped()) return finish(kStateCancelled);
    if (mode == kModeFire)
      applyLit(c, c.color, "fire apply failed");
    else if (mode == kModeConfirm)
      applyLit(c, c.color, "confirm apply failed");
    else
      applyLit(c, task_.base_color.empty() ? c.color : task_.base_color, "guide apply failed");
  }
  if (mode == kModeFire) {
    {
      std::unique_lock lock(engine_.mu_);
      status.confirmed = status.total;
    }
    return finish(kStateCompleted);
  }
  if (mode == kModeGuide) {
    if (stopped()) return finish(kStateCancelled);
    highlight(order_.front());
    std::unique_lock lock(engine_.mu_);
    status.current = order_.front();
  } else {
    awaited_ = units_;
  }
  if (task_.timeout_sec > 0) {
    std::weak_ptr<Runner> weak = weak_from_this();
    auto d = std::chrono::seconds(std::min(task_.timeout_sec, kMaxTimeoutSec));
    timer_ = platform::AfterFunc(d, [weak] {
      if (auto r = weak.lock()) {
        std::lock_guard lock(r->mu_);
        r->timed_out_ = true;
        r->post();
      }
    });
  }
  if (mode == kModeConfirm && awaited_.empty()) finish(kStateCompleted);
}

void Runner::onButton(const ptl::ButtonEvent& ev) {
  if (task_.mode == kModeConfirm) {
    if (awaited_.erase({ev.controller_ip, ev.unit}) == 0) return;
    confirm(ev, nullptr);
    if (awaited_.empty()) finish(kStateCompleted);
    return;
  }
  if (task_.mode != kModeGuide || step_ >= order_.size()) return;
  const TaskCommand& cur = order_[step_];
  if (ev.controller_ip != cur.controller_ip || ev.unit != cur.unit) return;
  const TaskCommand* next = step_ + 1 < order_.size() ? &order_[step_ + 1] : nullptr;
  confirm(ev, next);
  if (++step_ == order_.size()) finish(kStateCompleted);
}

// confirm records a press of an awaited unit, switches the unit off, moves
// a guide task's highlight to `next`, and reports the new status.
void Runner::confirm(const ptl::ButtonEvent& ev, const TaskCommand* next) {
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
  (void)engine_.hooks_.apply(ctx_, ev.controller_ip, ev.unit, ptl::DesiredState{});
  if (task_.mode == kModeGuide && next) highlight(*next);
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
