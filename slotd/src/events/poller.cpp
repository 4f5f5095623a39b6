#include "slotd/src/events/poller.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/redis.hpp"
#include "platform/timefmt.hpp"
#include "slotd/src/bus/scheduler_table.hpp"
#include "slotd/src/events/button_events.hpp"
#include "slotd/src/events/health.hpp"
#include "slotd/src/events/intervals.hpp"
#include "slotd/src/metrics/metrics.hpp"
#include "slotd/src/ptl/constants.hpp"
#include "slotd/src/ptl/keys.hpp"
#include "slotd/src/ptl/registers.hpp"
#include "slotd/src/worker/prev_cache.hpp"

namespace slotd::events {

namespace log = platform::log;
using platform::Context;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint16_t kHighRegister = 28;

std::string localNow() {
  return platform::timefmt::NowRFC3339(platform::timefmt::Zone::kLocal,
                                       platform::timefmt::Fraction::kNone);
}

void countReadFailure(const Env& env, const std::string& ip, int64_t unit,
                      const platform::Error& err) {
  log::Debug("poll read failed", {{"ip", ip}, {"unit", unit}, {"error", err}});
  metrics::Get().ptl_unit_modbus_errors_total.With({ip, std::to_string(unit), "read"}).Inc();
  if (env.count_modbus_error) env.count_modbus_error();
}

void announce(const Context& ctx, const Env& env, const ptl::ActualState& cur,
              const std::vector<std::string_view>& types) {
  if (types.empty()) return;
  const std::string ts = localNow();
  for (std::string_view type : types) {
    ptl::ButtonEvent e{cur.unit,   cur.controller, std::string(type),   ts,
                       cur.number, cur.sub,        cur.fun_hold_counter};
    EmitButtonEvent(ctx, *env.rdb, e);
    if (env.fire)
      env.fire("button", cur.controller,
               ButtonWebhookData(cur.controller, cur.unit, type, cur.number, cur.sub,
                                 cur.fun_hold_counter, ts));
  }
}

// pollUnit reads one unit; true when it reads "Activated".
bool pollUnit(const Context& ctx, const Env& env, const ControllerView& c, bus::Scheduler& bus,
              int64_t unit, const HealthLimits& limits) {
  const uint64_t writes = env.cache->Writes(c.ip, unit);
  auto regs = bus.SubmitRead(static_cast<uint8_t>(unit), 0, ptl::kStateRegs);
  if (!regs) {
    countReadFailure(env, c.ip, unit, regs.error());
    env.health->RecordFailure(ctx, c.ip, unit, limits, env.fire);
    return false;
  }
  env.health->RecordSuccess(ctx, c.ip, unit, env.fire);
  ptl::ActualState cur = ptl::ParseState(c.ip, unit, *regs, c.device_type);
  if (c.device_type == ptl::kDeviceType6Count) {
    auto high = bus.SubmitRead(static_cast<uint8_t>(unit), kHighRegister, 1);
    if (high && !high->empty()) cur.number |= int64_t((*high)[0]) << 16;
  }
  const bool active = cur.state == ptl::kStateActivated;
  ptl::ActualState prev = env.cache->Get(c.ip, unit).value_or(ptl::ActualState{});
  prev.unit = unit;
  prev.controller = c.ip;
  // A write begun while the reading was taken may have come between its
  // registers or after them: the reading is stale or torn, and the next
  // cycle reads the unit again.
  if (!env.cache->SetIfUnwritten(c.ip, unit, cur, writes)) {
    log::Debug("poll reading dropped", {{"ip", c.ip}, {"unit", unit}});
    return active;
  }
  announce(ctx, env, cur, DetectButtonEvents(prev, cur));
  (void)env.rdb->Set(ctx, keys::Actual(c.ip, unit), ptl::ToJsonText(cur));
  return active;
}

struct Loop {
  Context ctx;
  std::thread thread;
};

// controllerLoop: the cycle of one controller until ctx ends. A tick that
// falls due while a cycle runs is taken at once when the cycle ends; further
// missed ticks are dropped.
void controllerLoop(const Context& ctx, const Env& env, const std::string& ip,
                    std::chrono::nanoseconds interval) {
  std::optional<Clock::time_point> last_full;
  auto next = Clock::now() + interval;
  for (;;) {
    if (!ctx.WaitFor(std::max(next - Clock::now(), Clock::duration::zero()))) return;
    auto view = ViewOf(env, ip);
    if (view) {
      env.cache->EnsureIP(ip);
      const auto now = Clock::now();
      PollMode mode = PollMode::kActiveOnly;
      if (!view->active_first || !last_full || now - *last_full >= view->full_poll_interval) {
        mode = PollMode::kFull;
        last_full = now;
      }
      PollController(ctx, env, *view, mode);
    }
    next += interval;
    if (const auto now = Clock::now(); next < now) next = now;
  }
}

}  // namespace

std::vector<int64_t> UnitsToPoll(const Context& ctx, const Env& env, const ControllerView& c,
                                 PollMode mode) {
  if (mode == PollMode::kFull || c.units.empty()) return c.units;
  std::vector<std::string> names;
  names.reserve(c.units.size());
  for (int64_t u : c.units) names.push_back(keys::Actual(c.ip, u));
  auto values = env.rdb->MGet(ctx, names);
  if (!values || values->size() != c.units.size()) {
    log::Warn("fast-poll MGet failed, falling back to full unit list",
              {{"ip", c.ip}, {"error", values ? platform::Error("short reply") : values.error()}});
    return c.units;
  }
  std::vector<int64_t> out;
  for (size_t i = 0; i < c.units.size(); ++i) {
    const auto& v = (*values)[i];
    ptl::ActualState s;
    if (!v || v->empty() || !ptl::DecodeActualState(*v, s) || s.state == ptl::kStateActivated)
      out.push_back(c.units[i]);
  }
  return out;
}

void PollController(const Context& ctx, const Env& env, const ControllerView& c, PollMode mode) {
  if (c.demo) return;
  auto bus = env.schedulers->Get(c.ip);
  if (!bus) return;
  const auto start = Clock::now();
  const HealthLimits limits = Limits(env);
  int64_t active = 0;
  for (int64_t unit : UnitsToPoll(ctx, env, c, mode)) {
    if (ctx.Done()) return;
    if (!env.health->Due(c.ip, unit, Clock::now())) continue;
    if (pollUnit(ctx, env, c, *bus, unit, limits)) ++active;
  }
  const auto& m = metrics::Get();
  m.ptl_units_active.With({c.ip}).Set(double(active));
  m.ptl_poll_cycle_duration_seconds.With({c.ip}).Observe(
      std::chrono::duration<double>(Clock::now() - start).count());
}

platform::Expected<void> RunPoller(const Context& ctx, const Env& env) {
  std::chrono::nanoseconds interval, full;
  bool active_first = true;
  {
    std::shared_lock lock(*env.cfg_mu);
    interval = env.cfg->poll_interval;
    full = env.cfg->full_poll_interval;
    active_first = env.cfg->active_first_polling;
  }
  interval = PositiveOr(interval, kDefaultPollInterval, "poll_interval_ms");
  log::Info("poller started",
            {{"interval", interval}, {"active_first", active_first}, {"full_poll_interval", full}});

  std::map<std::string, Loop> loops;
  auto stop = [](Loop& l) {
    l.ctx.Cancel();
    l.thread.join();
  };
  do {
    std::map<std::string, bool> wanted;
    for (const auto& ip : ControllerIPs(env))
      if (env.schedulers->Get(ip)) wanted[ip] = true;
    for (auto it = loops.begin(); it != loops.end();) {
      if (wanted.count(it->first)) {
        ++it;
        continue;
      }
      stop(it->second);
      it = loops.erase(it);
    }
    for (const auto& [ip, _] : wanted) {
      if (loops.count(ip)) continue;
      Loop l{Context::WithCancel(ctx), {}};
      l.thread =
          std::thread([&env, ip, interval, c = l.ctx] { controllerLoop(c, env, ip, interval); });
      loops.emplace(ip, std::move(l));
    }
  } while (ctx.WaitFor(interval));
  for (auto& [ip, l] : loops) stop(l);
  log::Info("poller stopped");
  return std::unexpected(StopError(ctx));
}

}  // namespace slotd::events
