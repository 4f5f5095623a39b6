#include "slotd/src/events/poller.hpp"

#include <chrono>
#include <deque>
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

// One unit's reading on its way through the bus: the state registers and,
// for six-digit units, the high register, queued back to back, with the
// unit's write count taken before they were queued.
struct InFlight {
  int64_t unit = 0;
  uint64_t writes = 0;
  std::optional<bus::PendingRead> state;
  std::optional<bus::PendingRead> high;
  std::optional<platform::Error> refused;
};

// A reading to store at the end of the cycle, unless its unit is written
// before then; the key and text are the unit's memo entry.
struct Store {
  int64_t unit = 0;
  uint64_t writes = 0;
  const PollMemo::Entry* memo = nullptr;
};

// Cycle: one cycle of one controller. The reads are queued ahead in
// batches, so the bus never waits while readings are compared and announced,
// and the poller wakes once per batch rather than once per read; each read
// stays a command of its own, so writes still overtake reads at every
// command boundary. Readings that announce nothing are stored in batches,
// one round trip each, while the reads still queued keep the bus busy; a
// reading that announces a press is stored at once, before its events, so
// that a consumer of the event finds it.
class Cycle {
 public:
  // Reads handled per wake-up; twice as many are queued at most.
  static constexpr size_t kBatch = 16;
  // Quiet readings stored per round trip.
  static constexpr size_t kStoreBatch = 4 * kBatch;

  Cycle(const Context& ctx, const Env& env, const ControllerView& c, bus::Scheduler& bus,
        PollMemo& memo)
      : ctx_(ctx), env_(env), c_(c), bus_(bus), memo_(memo), limits_(Limits(env)) {}

  // Run reads the units in order; the count of those reading "Activated".
  int64_t Run(const std::vector<int64_t>& units) {
    std::deque<InFlight> window;
    for (int64_t unit : units) {
      if (ctx_.Done()) return active_;
      if (!env_.health->Due(c_.ip, unit, Clock::now())) continue;
      if (window.size() >= 2 * kBatch) finishBatch(window, kBatch);
      window.push_back(queue(unit));
    }
    finishBatch(window, window.size());
    flush();
    return active_;
  }

 private:
  // finishBatch handles the first n readings of the window. The bus answers
  // in order, so once the last of them is in, so are the others.
  void finishBatch(std::deque<InFlight>& window, size_t n) {
    if (n == 0) return;
    const auto& last = window[n - 1];
    if (const auto& read = last.high ? last.high : last.state) (void)bus_.Await(read->pending);
    for (size_t i = 0; i < n && !ctx_.Done(); ++i) finish(window[i]);
    window.erase(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(n));
    // Stored while the reads still queued keep the bus busy.
    if (stores_.size() >= kStoreBatch) flush();
  }

  InFlight queue(int64_t unit) {
    InFlight f;
    f.unit = unit;
    f.writes = env_.cache->Writes(c_.ip, unit);
    auto state = bus_.EnqueueRead(static_cast<uint8_t>(unit), 0, ptl::kStateRegs);
    if (!state) {
      f.refused = state.error();
      return f;
    }
    f.state = std::move(*state);
    if (c_.device_type == ptl::kDeviceType6Count) {
      auto high = bus_.EnqueueRead(static_cast<uint8_t>(unit), kHighRegister, 1);
      if (high) f.high = std::move(*high);
    }
    return f;
  }

  void finish(InFlight& f) {
    auto regs = f.state ? bus_.AwaitRead(*f.state)
                        : platform::Expected<std::vector<uint16_t>>(std::unexpected(*f.refused));
    // The high register's read is collected in any case, so nothing is left
    // waiting on it.
    std::optional<std::vector<uint16_t>> high;
    if (f.high)
      if (auto h = bus_.AwaitRead(*f.high); h && !h->empty()) high = std::move(*h);
    if (!regs) {
      countReadFailure(env_, c_.ip, f.unit, regs.error());
      env_.health->RecordFailure(ctx_, c_.ip, f.unit, limits_, env_.fire);
      return;
    }
    env_.health->RecordSuccess(ctx_, c_.ip, f.unit, env_.fire);
    ptl::ActualState cur = ptl::ParseState(c_.ip, f.unit, *regs, c_.device_type);
    if (high) cur.number |= int64_t((*high)[0]) << 16;
    if (cur.state == ptl::kStateActivated) ++active_;
    ptl::ActualState prev = env_.cache->Get(c_.ip, f.unit).value_or(ptl::ActualState{});
    prev.unit = f.unit;
    prev.controller = c_.ip;
    // A write begun while the reading was taken may have come between its
    // registers or after them: the reading is stale or torn, and the next
    // cycle reads the unit again.
    if (!env_.cache->SetIfUnwritten(c_.ip, f.unit, cur, f.writes)) {
      log::Debug("poll reading dropped", {{"ip", c_.ip}, {"unit", f.unit}});
      return;
    }
    const auto types = DetectButtonEvents(prev, cur);
    PollMemo::Entry& m = memo_.Of(c_.ip, f.unit);
    const std::string& text = memo_.Text(m, cur);
    if (types.empty()) {
      stores_.push_back({f.unit, f.writes, &m});
      return;
    }
    (void)env_.rdb->Set(ctx_, m.key, text);
    announce(ctx_, env_, cur, types);
  }

  // flush stores the cycle's quiet readings in one command, leaving out the
  // units written since their reading was taken (the writer stores those).
  void flush() {
    std::vector<std::string> args{"MSET"};
    args.reserve(1 + 2 * stores_.size());
    for (const auto& s : stores_) {
      if (env_.cache->Writes(c_.ip, s.unit) != s.writes) continue;
      args.push_back(s.memo->key);
      args.push_back(s.memo->text);
    }
    stores_.clear();
    if (args.size() > 1) (void)env_.rdb->Do(ctx_, std::move(args));
  }

  const Context& ctx_;
  const Env& env_;
  const ControllerView& c_;
  bus::Scheduler& bus_;
  PollMemo& memo_;
  const HealthLimits limits_;
  std::vector<Store> stores_;
  int64_t active_ = 0;
};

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
  PollMemo memo;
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
      PollController(ctx, env, *view, mode, &memo);
    }
    next += interval;
    if (const auto now = Clock::now(); next < now) next = now;
  }
}

}  // namespace

PollMemo::Entry& PollMemo::Of(std::string_view ip, int64_t unit) {
  auto it = units_.find(unit);
  if (it == units_.end()) it = units_.emplace(unit, Entry{keys::Actual(ip, unit), {}, {}}).first;
  return it->second;
}

const std::string& PollMemo::Text(Entry& e, const ptl::ActualState& reading) {
  if (!e.reading || *e.reading != reading) {
    e.text = ptl::ToJsonText(reading);
    e.reading = reading;
  }
  return e.text;
}

std::vector<int64_t> UnitsToPoll(const Context& ctx, const Env& env, const ControllerView& c,
                                 PollMode mode, PollMemo& memo) {
  if (mode == PollMode::kFull || c.units.empty()) return c.units;
  std::vector<std::string> names;
  names.reserve(c.units.size());
  for (int64_t u : c.units) names.push_back(memo.Of(c.ip, u).key);
  auto values = env.rdb->MGet(ctx, names);
  if (!values || values->size() != c.units.size()) {
    log::Warn("fast-poll MGet failed, falling back to full unit list",
              {{"ip", c.ip}, {"error", values ? platform::Error("short reply") : values.error()}});
    return c.units;
  }
  std::vector<int64_t> out;
  for (size_t i = 0; i < c.units.size(); ++i) {
    const auto& v = (*values)[i];
    // Still the record this loop wrote: its state is known.
    if (const auto& m = memo.Of(c.ip, c.units[i]); v && m.reading && *v == m.text) {
      if (m.reading->state == ptl::kStateActivated) out.push_back(c.units[i]);
      continue;
    }
    ptl::ActualState s;
    if (!v || v->empty() || !ptl::DecodeActualState(*v, s) || s.state == ptl::kStateActivated)
      out.push_back(c.units[i]);
  }
  return out;
}

void PollController(const Context& ctx, const Env& env, const ControllerView& c, PollMode mode,
                    PollMemo* memo) {
  if (c.demo) return;
  auto bus = env.schedulers->Get(c.ip);
  if (!bus) return;
  PollMemo fresh;
  PollMemo& kept = memo ? *memo : fresh;
  const auto start = Clock::now();
  const int64_t active = Cycle(ctx, env, c, *bus, kept).Run(UnitsToPoll(ctx, env, c, mode, kept));
  if (ctx.Done()) return;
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
