/*
 * Probes all devices in cycles and hands the results to a recorder. A cycle posts one job per idle
 * device, waits for its own probes up to a limit and records what has arrived. The in_flight and
 * finished tables outlive the cycle: a device still busy is not probed again, and a late result is
 * picked up by a later cycle.
 */
#include "foundation/device/status_monitor.hpp"

#include "platform/log.hpp"

namespace foundation::device {

using platform::Clock;
using platform::Context;
using platform::Error;
using platform::Expected;

// The default probe keeps a reference to driver, which must outlive the posted jobs.
StatusMonitor::StatusMonitor(Fleet& fleet, Driver& driver, MonitorOptions opts, Record record,
                             Probe probe)
    : fleet_(fleet),
      opts_(opts),
      record_(std::move(record)),
      probe_(probe ? std::move(probe) : [&driver](const Context& ctx, Device& d) {
        return d.WithConn(ctx, [&](Connection& c) { return driver.Probe(ctx, c); });
      }) {}

void StatusMonitor::Cycle(const Context& ctx) {
  const std::vector<DevicePtr> devices = fleet_.List();
  const auto until = Clock::now() + opts_.probe_wait;
  std::set<const Device*> mine;  // probes posted by this cycle
  auto sh = shared_;
  for (const auto& d : devices) {
    const Device* key = d.get();
    {
      std::lock_guard lock(sh->mu);
      if (sh->in_flight.contains(key)) continue;  // still busy: keeps its old status
      // Marked before posting, because the job may settle on the worker before Post returns.
      sh->in_flight.insert(key);
    }
    std::weak_ptr<Device> who = d;
    // Ends a probe on every path: finished, dropped or never queued. Without a result it only
    // frees the device for the next cycle.
    auto settle = [sh, key, who](std::optional<ProbeResult> r) {
      std::lock_guard lock(sh->mu);
      sh->in_flight.erase(key);
      if (r) sh->finished[key] = Shared::Finished{who, std::move(*r)};
      sh->cv.notify_all();
    };
    Device* dev = d.get();
    auto posted = d->Jobs().Post(
        ctx, until,
        [dev, settle, probe = probe_](const Context& job_ctx) {
          const auto start = Clock::now();
          auto r = probe(job_ctx, *dev);
          ProbeResult res;
          res.elapsed = Clock::now() - start;
          res.ok = bool(r);
          if (!r) res.error = r.error();
          settle(std::move(res));
        },
        [settle](const Error&) { settle(std::nullopt); });
    if (!posted) {
      settle(std::nullopt);
      if (posted.error().Message() != kDeviceRemoved)
        platform::log::Error("probe not queued", {{"device", d->Key()}, {"error", posted.error()}});
      continue;
    }
    mine.insert(key);
  }

  std::vector<ProbeResult> results;
  {
    std::unique_lock lock(sh->mu);
    // Only this cycle's probes count, so a device stuck since an earlier cycle does not hold up
    // the rest.
    auto all_in = [&] {
      for (const Device* k : mine)
        if (sh->in_flight.contains(k)) return false;
      return true;
    };
    // The wait is cut into steps of at most 200 ms to notice a cancelled context, which does not
    // signal cv.
    while (!all_in() && !ctx.Done() && Clock::now() < until)
      sh->cv.wait_until(lock, std::min(until, Clock::now() + std::chrono::milliseconds(200)));
    auto finished = std::move(sh->finished);
    sh->finished.clear();
    lock.unlock();
    // Results follow the order of devices. The table is keyed by address, which a new device may
    // reuse, so the weak pointer must still lead to this same device.
    for (const auto& d : devices)
      if (auto it = finished.find(d.get());
          it != finished.end() && it->second.who.lock() == d && !d->Removed()) {
        it->second.result.device = d;
        results.push_back(std::move(it->second.result));
      }
  }
  // A cancelled cycle records nothing, so probes cut short by the cancellation do not count as
  // device failures.
  if (ctx.Done()) return;
  record_(ctx, results, devices);
}

Expected<void> StatusMonitor::Run(const Context& ctx) {
  auto next = Clock::now();
  while (!ctx.Done()) {
    Cycle(ctx);
    next += opts_.interval;
    auto now = Clock::now();
    // Starts are planned at fixed intervals, but missed ones are not made up. With 5 s, a cycle of
    // 2 s is followed by a 3 s sleep; one of 12 s is followed by the next at once, and the
    // schedule continues from there.
    if (next < now) next = now;
    if (!platform::SleepFor(ctx, next - now)) break;
  }
  return std::unexpected(
      ctx.Err().value_or(Error("context canceled", platform::ErrorKind::kCanceled)));
}

}  // namespace foundation::device
