/*
 * Tests units with a one-register read and passes each outcome to the health book that the poller
 * also feeds. RunHealthScanner takes the period once and repeats RunHealthScan at that pace; a
 * scan first collects the views of the controllers that have a scheduler, then scanController
 * walks the units of each.
 */
#include "slotd/src/events/health_scanner.hpp"

#include "platform/log.hpp"
#include "platform/parallel.hpp"
#include "slotd/src/bus/scheduler_table.hpp"
#include "slotd/src/events/health.hpp"

namespace slotd::events {

namespace log = platform::log;
using platform::Context;

namespace {

void scanController(const Context& ctx, const Env& env, const ControllerView& c) {
  auto bus = env.schedulers->Get(c.ip);
  // Looked up again because the check in RunHealthScan was made before this task started.
  if (!bus) return;
  for (int64_t unit : c.units) {
    if (ctx.Done()) return;
    // A unit that keeps failing is read again only when its back-off ends,
    // as the poller does, so silent units do not fill the bus.
    if (!env.health->Due(c.ip, unit, HealthBook::Clock::now())) continue;
    auto r = bus->SubmitRead(static_cast<uint8_t>(unit), 0, 1);
    if (r)
      env.health->RecordSuccess(ctx, c.ip, unit, env.fire);
    else
      env.health->RecordFailure(ctx, c.ip, unit, Limits(env), env.fire);
  }
}

}  // namespace

void RunHealthScan(const Context& ctx, const Env& env) {
  if (Demo(env)) return;
  std::vector<ControllerView> views;
  for (const auto& ip : ControllerIPs(env))
    if (auto v = ViewOf(env, ip); v && env.schedulers->Get(ip)) views.push_back(std::move(*v));
  platform::ParallelFor(views.size(), [&](size_t i) { scanController(ctx, env, views[i]); });
}

platform::Expected<void> RunHealthScanner(const Context& ctx, const Env& env) {
  std::chrono::nanoseconds period;
  {
    std::shared_lock lock(*env.cfg_mu);
    period = env.cfg->health_scan_interval;
  }
  if (period < std::chrono::nanoseconds::zero())
    log::Warn("negative health scan interval, health scanner off", {{"interval", period}});
  // Being off returns a value, whereas a loop ended by ctx returns the error from StopError.
  if (period <= std::chrono::nanoseconds::zero()) return {};
  log::Info("health scanner started", {{"interval", period}});
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    RunHealthScan(ctx, env);
    // With a 10 s period, a 4 s scan is followed by a 6 s wait; after a 25 s scan next lies 15 s
    // back and is moved to now, so another scan starts at once.
    next += period;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;  // one late tick waits, the others are dropped
    if (!ctx.WaitFor(next - now)) break;
  }
  log::Info("health scanner stopped");
  return std::unexpected(StopError(ctx));
}

}  // namespace slotd::events
