#include "paneld/src/worker/reconciler.hpp"

#include "foundation/device/reconciler.hpp"
#include "foundation/instance.hpp"
#include "paneld/src/display/manager.hpp"
#include "paneld/src/display/state.hpp"
#include "paneld/src/metrics/metrics.hpp"
#include "paneld/src/worker/apply.hpp"
#include "paneld/src/worker/auto_clear.hpp"
#include "platform/log.hpp"
#include "platform/redis.hpp"
#include "platform/timefmt.hpp"

namespace paneld::worker {

namespace log = platform::log;
namespace keys = display::keys;
using platform::Context;

foundation::desired::Keys KeysOf(const std::string& ip) {
  return foundation::desired::Keys{keys::Gen(ip), keys::Desired(ip),        keys::Applied(ip),
                                   keys::kSync,   keys::AppliedChannel(ip), ip};
}

namespace {

std::optional<display::DesiredState> getState(const Context& ctx, platform::redis::Client& rdb,
                                              const std::string& key) {
  auto v = rdb.Get(ctx, key);
  if (!v) return std::nullopt;
  return display::DecodeState(*v);
}

// pending reads the desired state that still has to be written, if any.
std::optional<display::DesiredState> pending(const Context& ctx, platform::redis::Client& rdb,
                                             const std::string& ip) {
  auto want = getState(ctx, rdb, keys::Desired(ip));
  if (!want) return std::nullopt;
  if (auto have = getState(ctx, rdb, keys::Applied(ip));
      have && have->generation >= want->generation)
    return std::nullopt;
  return want;
}

// record stores what a successful write means, in the order readers expect:
// status, applied state, the announcement, history, the auto-clear timer.
void record(const Context& ctx, platform::redis::Client& rdb, AutoClear& auto_clear,
            const std::string& ip, const display::DesiredState& want,
            std::chrono::nanoseconds elapsed) {
  display::Status st{true,
                     std::chrono::duration<double, std::milli>(
                         std::chrono::duration_cast<std::chrono::microseconds>(elapsed))
                         .count(),
                     platform::timefmt::NowRFC3339(platform::timefmt::Zone::kLocal,
                                                   platform::timefmt::Fraction::kNone)};
  (void)rdb.Set(ctx, keys::Status(ip), display::Encode(st));
  // Only a newer state replaces the applied one: a slower write of an older
  // generation never hides a newer one that is already recorded.
  auto stored = foundation::desired::StoreIfNewer(ctx, rdb, keys::Applied(ip),
                                                  display::Encode(want), want.generation);
  if (!stored) {
    log::Error("write applied state failed", {{"ip", ip}, {"error", stored.error()}});
    return;
  }
  (void)rdb.Publish(ctx, keys::AppliedChannel(ip), "ok");
  log::Info("display reconciled", {{"ip", ip}, {"generation", want.generation}, {"on", want.on}});
  (void)rdb.XAdd(ctx, keys::History(ip), 1000, display::HistoryFields(want));
  auto_clear.Cancel(ip);
  if (want.on && want.auto_clear_seconds > 0) {
    auto_clear.Schedule(ip, std::chrono::seconds(want.auto_clear_seconds), want.generation);
    log::Info("auto-clear scheduled", {{"ip", ip}, {"seconds", want.auto_clear_seconds}});
  }
}

}  // namespace

void ReconcileDisplay(const Context& ctx, platform::redis::Client& rdb, display::Manager& mgr,
                      AutoClear& auto_clear, foundation::device::Device& d) {
  const std::string& ip = d.Key();
  auto want = pending(ctx, rdb, ip);
  if (!want || d.Removed()) return;
  log::Info("reconciling display", {{"ip", ip}, {"generation", want->generation}});
  const auto& m = metrics::Get();
  auto encoded = EncodeState(*want);
  if (!encoded) {
    // Nothing the display could show: writing would only fail again.
    m.modbus_requests_total.With({ip, "apply_state", "error"}).Inc();
    log::Error("reconcile failed", {{"ip", ip}, {"error", encoded.error()}});
    return;
  }
  auto start = std::chrono::steady_clock::now();
  auto r = mgr.OnDevice(ctx, d, [&](display::Conn& c) { return ApplyState(c, *encoded); });
  auto elapsed = std::chrono::steady_clock::now() - start;
  auto hold = d.Hold();
  if (!hold) return;  // removed while writing: its keys are gone and stay gone
  m.modbus_request_duration_seconds.With({ip, "apply_state"})
      .Observe(std::chrono::duration<double>(elapsed).count());
  if (!r && !foundation::Fence()) {
    // The lease ran out while writing: the active instance writes the
    // state, this one records nothing.
    log::Info("reconcile stopped: standing by", {{"ip", ip}});
    return;
  }
  if (!r) {
    m.modbus_requests_total.With({ip, "apply_state", "error"}).Inc();
    log::Error("reconcile failed", {{"ip", ip}, {"error", r.error()}});
    return;
  }
  m.modbus_requests_total.With({ip, "apply_state", "ok"}).Inc();
  record(ctx, rdb, auto_clear, ip, *want, elapsed);
}

platform::Expected<void> RunReconciler(const Context& ctx, const ReconcilerOptions& opts,
                                       platform::redis::Client& rdb, display::Manager& mgr,
                                       AutoClear& auto_clear) {
  log::Info("reconciler started");
  foundation::device::Reconciler r(
      mgr.Devices(), {.sync_channel = keys::kSync, .interval = opts.interval},
      [&mgr](const std::string& ip) { return mgr.Has(ip) ? ip : std::string(); },
      [&mgr] {
        std::vector<std::pair<std::string, std::string>> all;
        for (const auto& d : mgr.List()) all.emplace_back(d.ip, d.ip);
        return all;
      },
      [&](const Context& job_ctx, foundation::device::Device& d, const std::vector<std::string>&) {
        ReconcileDisplay(job_ctx, rdb, mgr, auto_clear, d);
      },
      [&rdb](const Context& c, const std::string& ip) {
        // A display that is not configured but has a state to write.
        if (pending(c, rdb, ip))
          log::Error("reconcile failed", {{"ip", ip}, {"error", "modbus: unknown display " + ip}});
      });
  auto out = r.Run(ctx, rdb);
  log::Info("reconciler stopped");
  return out;
}

}  // namespace paneld::worker
