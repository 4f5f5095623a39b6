#include "slotd/src/events/poller.hpp"

#include <chrono>
#include <deque>
#include <map>
#include <memory>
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

// A batch of units on its way through the bus: their reads, queued as one
// command, with each unit's write count taken before it was queued.
struct Chunk {
  std::vector<int64_t> units;
  std::vector<uint64_t> writes;
  std::shared_ptr<bus::ReadBatch> reads;
  platform::Expected<bus::PendingBatch> pending;
};

// A reading to store at the end of the cycle, unless its unit is written
// before then; the key and text are the unit's memo entry.
struct Store {
  int64_t unit = 0;
  uint64_t writes = 0;
  PollMemo::Entry* memo = nullptr;
};

// Cycle: one cycle of one controller. The reads are queued ahead in
// batches, each batch one command that the bus runs unit after unit
// without waking the poller, so the bus never waits while readings are
// compared and announced, and the poller wakes once per batch; writes
// still overtake reads between any two units. Readings that announce
// nothing are stored in batches, one round trip each, while the reads
// still queued keep the bus busy; a reading that announces a press is
// stored at once, before its events, so that a consumer of the event finds
// it.
class Cycle {
 public:
  // Units per batch; two batches are queued at most.
  static constexpr size_t kBatch = 16;
  // Quiet readings stored per round trip.
  static constexpr size_t kStoreBatch = 4 * kBatch;

  Cycle(const Context& ctx, const Env& env, const ControllerView& c, bus::Scheduler& bus,
        PollMemo& memo)
      : ctx_(ctx), env_(env), c_(c), bus_(bus), memo_(memo), limits_(Limits(env)) {}

  // Run reads the units in order; the count of those reading "Activated".
  int64_t Run(const std::vector<int64_t>& units) {
    std::deque<Chunk> window;
    Chunk next;
    auto send = [&] {
      if (window.size() >= 2) {
        finishChunk(window.front());
        window.pop_front();
      }
      queue(next);
      window.push_back(std::move(next));
      next = Chunk{};
    };
    for (int64_t unit : units) {
      if (ctx_.Done()) return active_;
      if (!env_.health->Due(c_.ip, unit, Clock::now())) continue;
      next.units.push_back(unit);
      next.writes.push_back(env_.cache->Writes(c_.ip, unit));
      if (next.units.size() == kBatch) send();
    }
    if (!next.units.empty()) send();
    for (auto& chunk : window) finishChunk(chunk);
    flush();
    return active_;
  }

 private:
  void queue(Chunk& chunk) {
    auto reads = std::make_shared<bus::ReadBatch>();
    reads->units.reserve(chunk.units.size());
    for (int64_t unit : chunk.units) reads->units.push_back(static_cast<uint8_t>(unit));
    reads->first = {0, ptl::kStateRegs};
    if (c_.device_type == ptl::kDeviceType6Count) reads->second = {kHighRegister, 1};
    chunk.pending = bus_.EnqueueReadBatch(reads);
    chunk.reads = std::move(reads);
  }

  void finishChunk(Chunk& chunk) {
    if (!chunk.pending) {
      for (size_t i = 0; i < chunk.units.size() && !ctx_.Done(); ++i)
        failed(chunk.units[i], chunk.pending.error());
      return;
    }
    bus_.CollectBatch(*chunk.pending, bus::OperationName(bus::CommandType::kRead),
                      bus::Since::kQueued, [&](size_t i, const platform::Expected<void>& r) {
                        if (ctx_.Done()) return;
                        if (!r) return failed(chunk.units[i], r.error());
                        finish(chunk, i);
                      });
    // Stored while the reads still queued keep the bus busy.
    if (stores_.size() >= kStoreBatch) flush();
  }

  void failed(int64_t unit, const platform::Error& err) {
    countReadFailure(env_, c_.ip, unit, err);
    env_.health->RecordFailure(ctx_, c_.ip, unit, limits_, env_.fire);
  }

  void finish(const Chunk& chunk, size_t i) {
    const int64_t unit = chunk.units[i];
    const uint64_t writes = chunk.writes[i];
    env_.health->RecordSuccess(ctx_, c_.ip, unit, env_.fire);
    ptl::ActualState cur = ptl::ParseState(c_.ip, unit, chunk.reads->First(i), c_.device_type);
    if (auto high = chunk.reads->SecondWord(i)) cur.number |= int64_t(*high) << 16;
    if (cur.state == ptl::kStateActivated) ++active_;
    ptl::ActualState prev = env_.cache->Get(c_.ip, unit).value_or(ptl::ActualState{});
    prev.unit = unit;
    prev.controller = c_.ip;
    // A write begun while the reading was taken may have come between its
    // registers or after them: the reading is stale or torn, and the next
    // cycle reads the unit again.
    if (!env_.cache->SetIfUnwritten(c_.ip, unit, cur, writes)) {
      log::Debug("poll reading dropped", {{"ip", c_.ip}, {"unit", unit}});
      return;
    }
    const auto types = DetectButtonEvents(prev, cur);
    PollMemo::Entry& m = memo_.Of(c_.ip, unit);
    const std::string& text = memo_.Take(m, cur, writes);
    if (types.empty()) {
      if (!m.Stored(writes, Clock::now())) stores_.push_back({unit, writes, &m});
      return;
    }
    if (env_.rdb->Set(ctx_, m.key, text)) stored(m, writes);
    announce(ctx_, env_, cur, types);
  }

  static void stored(PollMemo::Entry& m, uint64_t writes) {
    m.stored_writes = writes;
    m.stored_at = Clock::now();
  }

  // flush stores the cycle's quiet readings in one command, leaving out the
  // units written since their reading was taken (the writer stores those).
  void flush() {
    std::vector<std::string> args{"MSET"};
    args.reserve(1 + 2 * stores_.size());
    std::vector<Store> sent;
    sent.reserve(stores_.size());
    for (const auto& s : stores_) {
      if (env_.cache->Writes(c_.ip, s.unit) != s.writes) continue;
      args.push_back(s.memo->key);
      args.push_back(s.memo->text);
      sent.push_back(s);
    }
    stores_.clear();
    if (args.size() == 1) return;
    // A failed store is tried again with the unit's next reading.
    if (!env_.rdb->Do(ctx_, std::move(args))) return;
    for (const auto& s : sent) stored(*s.memo, s.writes);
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
  if (it == units_.end()) {
    Entry e;
    e.key = keys::Actual(ip, unit);
    it = units_.emplace(unit, std::move(e)).first;
  }
  return it->second;
}

void PollMemo::ForgetStored() {
  for (auto& [unit, e] : units_) e.stored_writes.reset();
}

const std::string& PollMemo::Take(Entry& e, const ptl::ActualState& reading, uint64_t writes) {
  if (!e.reading || *e.reading != reading) {
    e.text = ptl::ToJsonText(reading);
    e.reading = reading;
    // Redis holds another text, if any.
    e.stored_writes.reset();
  }
  e.writes = writes;
  return e.text;
}

namespace {

// recordsIntact: whether Redis still has every record the memo holds as
// stored (one EXISTS for all of them); when it does not (a record deleted,
// Redis emptied or unreachable), the memo forgets what it stored, so that
// every record is stored again from its unit's next reading.
bool recordsIntact(const Context& ctx, const Env& env, const ControllerView& c, PollMemo& memo) {
  std::vector<std::string> args{"EXISTS"};
  for (int64_t unit : c.units)
    if (const auto& m = memo.Of(c.ip, unit); m.stored_writes) args.push_back(m.key);
  const auto held = static_cast<int64_t>(args.size() - 1);
  if (held == 0) return true;
  auto n = env.rdb->Do(ctx, std::move(args));
  if (n && n->type == platform::redis::Reply::Type::kInteger && n->integer == held) return true;
  memo.ForgetStored();
  return false;
}

// unitsFromRecords chooses the units of an active-only cycle from the
// records in Redis: those whose record is missing, empty, unreadable or
// "Activated" (all of them when Redis fails).
std::vector<int64_t> unitsFromRecords(const Context& ctx, const Env& env, const ControllerView& c,
                                      PollMemo& memo) {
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
    ptl::ActualState s;
    if (!v || v->empty() || !ptl::DecodeActualState(*v, s) || s.state == ptl::kStateActivated)
      out.push_back(c.units[i]);
  }
  return out;
}

}  // namespace

std::vector<int64_t> UnitsToPoll(const Context& ctx, const Env& env, const ControllerView& c,
                                 PollMode mode, PollMemo& memo) {
  if (c.units.empty()) return c.units;
  const bool intact = recordsIntact(ctx, env, c, memo);
  if (mode == PollMode::kFull) return c.units;
  if (!intact) return unitsFromRecords(ctx, env, c, memo);
  // Redis holds what the memo says it stored, so the memo tells the lit
  // units without reading the records back. A unit is read when its
  // record is not known to be stored, when it was never read, when it was
  // lit at its last reading, or when a write (which may have lit it) began
  // since.
  std::vector<int64_t> out;
  for (int64_t unit : c.units) {
    const PollMemo::Entry& m = memo.Of(c.ip, unit);
    if (!m.stored_writes || !m.reading || m.reading->state == ptl::kStateActivated ||
        env.cache->Writes(c.ip, unit) != m.writes)
      out.push_back(unit);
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
