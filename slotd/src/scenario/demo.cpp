/*
 * Runs one demo program on the units of one controller and keeps its status. Run finds the units,
 * hands control to the program chosen by name, then switches the units off and marks the status
 * completed. The program calls back into DemoRun to apply states, wait for buttons and record
 * results, while Offer feeds it button presses through a queue guarded by mu_. The status has a
 * separate mutex, passed in from outside, which must outlive the run.
 */
#include "slotd/src/scenario/demo.hpp"

#include <charconv>
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/redis.hpp"
#include "platform/timefmt.hpp"
#include "slotd/src/ptl/keys.hpp"
#include "slotd/src/scenario/demo_programs.hpp"
#include "slotd/src/scenario/engine.hpp"

namespace slotd::scenario {

namespace log = platform::log;
using platform::Context;
using platform::Expected;

namespace {

// Turning the units off at the end has a limit of its own: the demo's
// context is over by then.
constexpr auto kTurnOffTimeout = std::chrono::seconds(10);

using Program = void (*)(DemoRun&);

const std::map<std::string_view, Program>& Programs() {
  static const std::map<std::string_view, Program> m = {
      {"running_light", demo::RunningLight},
      {"rainbow", demo::Rainbow},
      {"wave", demo::Wave},
      {"blink", demo::Blink},
      {"show_ids", demo::ShowIDs},
      {"random", demo::Random},
      {"countdown", demo::Countdown},
      {"alternating", demo::Alternating},
      {"firmware", demo::Firmware},
      {"wave_apply", demo::WaveApply},
      {"rainbow_apply", demo::RainbowApply},
      {"pulse_apply", demo::PulseApply},
      {"cascade_apply", demo::CascadeApply},
      {"converge_apply", demo::ConvergeApply},
      {"stress_apply", demo::StressApply},
      {"out_of_order_test", demo::OutOfOrderTest},
      {"multi_controller_burst", demo::MultiControllerBurst},
  };
  return m;
}

}  // namespace

// The nanosecond stamp tells runs of the same program apart.
std::string DemoID(std::string_view program) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return fmt::format("demo-{}-{}", program, ns);
}

// An unknown name runs nothing and reports nothing; Run then still switches the units off and
// completes.
void RunDemoProgram(DemoRun& run) {
  if (auto it = Programs().find(run.Program()); it != Programs().end()) it->second(run);
}

// Expects ascending values and pct from 0 to 99, since 100 would index one past the end. With 20
// values, 50 picks index 10 and 95 picks index 19, the last.
double Percentile(const std::vector<double>& sorted, int pct) {
  if (sorted.empty()) return 0;
  return sorted[sorted.size() * size_t(pct) / 100];
}

// By the time id_ and ctx_ are set, the parameters have been moved from, so both read the members
// instead. ctx_ derives from apply_ctx_: waits for buttons watch ctx_, while the hooks the program
// calls get apply_ctx_.
DemoRun::DemoRun(std::string program, std::string ip, TaskStatus initial, const Hooks& hooks,
                 DemoControllers controllers, platform::redis::Client& rdb,
                 std::shared_mutex& status_mu, Context apply_ctx)
    : status(std::move(initial)),
      program_(std::move(program)),
      ip_(std::move(ip)),
      id_(status.id),
      hooks_(hooks),
      controllers_(std::move(controllers)),
      rdb_(rdb),
      status_mu_(status_mu),
      apply_ctx_(std::move(apply_ctx)),
      ctx_(Context::WithCancel(apply_ctx_)) {}

void DemoRun::Run() {
  for (auto& c : Controllers())
    if (c.ip == ip_) {
      // Moving is fine here because the loop runs over a temporary list that belongs to this call.
      units_ = std::move(c.units);
      break;
    }
  if (units_.empty()) {
    log::Warn("demo: no units for controller", {{"ip", ip_}});
  } else {
    log::Info("demo started",
              {{"program", program_}, {"ip", ip_}, {"units", int64_t(units_.size())}});
    RunDemoProgram(*this);
  }
  // Comes before the state change, so whoever sees the run completed knows that the switching off
  // has already been tried. It also runs when no units were found, and then has nothing to do.
  turnOff();
  std::unique_lock lock(status_mu_);
  status.state = std::string(kStateCompleted);
}

// A default DesiredState is inactive, which means off. Results are ignored so that one failing
// unit does not keep the rest lit.
void DemoRun::turnOff() {
  if (!hooks_.apply) return;
  // The limit covers all units together, not each one; units not reached by then are left as they
  // are.
  auto ctx = Context::WithTimeout(Context::Background(), kTurnOffTimeout);
  for (int64_t u : units_) {
    if (ctx.Done()) break;
    (void)hooks_.apply(ctx, ip_, u, ptl::DesiredState{});
  }
}

void DemoRun::Offer(const ptl::ButtonEvent& ev) {
  if (ev.controller_ip != ip_) return;
  {
    std::lock_guard lock(mu_);
    // When the queue is full the new press is dropped and the older ones stay, so the caller is
    // never held up by a slow program.
    if (queue_.size() >= kDemoButtonQueue) return;
    queue_.push_back(ev);
  }
  // Notifying after the mutex is released lets the woken program take it at once.
  queued_.notify_one();
}

// Gives nothing when the deadline passes with an empty queue, or when the run's context is over,
// even if a press is still queued.
std::optional<ptl::ButtonEvent> DemoRun::NextButton(platform::Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // The condition is checked before sleeping, so a press queued earlier is returned at once, even
  // with a deadline already past. The stop token ends the wait early on cancellation.
  queued_.wait_until(lock, ctx_.StopToken(), deadline, [&] { return !queue_.empty(); });
  if (queue_.empty() || ctx_.Done()) return std::nullopt;
  auto ev = std::move(queue_.front());
  queue_.pop_front();
  return ev;
}

std::vector<DemoController> DemoRun::Controllers() const {
  return controllers_ ? controllers_() : std::vector<DemoController>{};
}

Expected<void> DemoRun::Apply(int64_t unit, const ptl::DesiredState& s) const {
  if (!hooks_.apply) return platform::Fail("apply hook not set");
  return hooks_.apply(apply_ctx_, ip_, unit, s);
}

bool DemoRun::CanApplyController() const { return bool(hooks_.apply_controller); }

Expected<int64_t> DemoRun::ApplyController(const std::string& ip,
                                           const std::vector<ApplyUnitDesc>& units) const {
  if (!hooks_.apply_controller) return platform::Fail("controller apply hook not set");
  return hooks_.apply_controller(apply_ctx_, ip, units);
}

// A missing hook and a failed read both give 0, so callers cannot tell them apart.
int64_t DemoRun::ReadVersion(int64_t unit) const {
  if (!hooks_.read_version) return 0;
  auto v = hooks_.read_version(apply_ctx_, ip_, unit);
  return v ? *v : 0;
}

// Gives -1 when the read yields nothing or the stored text is not entirely a number.
int64_t DemoRun::AppliedSequence(const std::string& ip) const {
  auto v = rdb_.Get(apply_ctx_, keys::AppliedSeq(ip));
  if (!v) return -1;
  int64_t seq = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), seq);
  // from_chars stops at the first character it cannot use, so "12x" would pass as 12 without the
  // check that the whole text was consumed.
  if (ec != std::errc() || p != v->data() + v->size()) return -1;
  return seq;
}

// Reuses Confirmation for a named measurement: the name goes into button_type and the value into
// actual_number. The entry is built before the lock is taken, which keeps the lock short.
void DemoRun::Record(std::string_view name, int64_t value) {
  Confirmation c;
  c.button_type = std::string(name);
  c.actual_number = value;
  c.timestamp = platform::timefmt::FormatRFC3339(std::chrono::system_clock::now(),
                                                 platform::timefmt::Zone::kLocal,
                                                 platform::timefmt::Fraction::kNanos);
  std::unique_lock lock(status_mu_);
  status.confirmations.push_back(std::move(c));
}

}  // namespace slotd::scenario
