#include "slotd/src/apply/apply.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <deque>
#include <optional>

#include <fmt/format.h>

#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/redis.hpp"
#include "slotd/src/app/deps.hpp"
#include "slotd/src/bus/scheduler.hpp"
#include "slotd/src/config/config.hpp"
#include "slotd/src/metrics/metrics.hpp"
#include "slotd/src/ptl/constants.hpp"
#include "slotd/src/ptl/keys.hpp"
#include "slotd/src/ptl/records.hpp"
#include "slotd/src/ptl/registers.hpp"

namespace slotd::apply {

namespace log = platform::log;
using platform::Context;
using platform::Expected;
using platform::json::Json;

Json ToJson(const ApplyUnit& u) {
  Json j = Json::object();
  j["unit"] = u.unit;
  j["active"] = u.active;
  if (u.number != 0) j["number"] = u.number;
  if (u.sub != 0) j["sub"] = u.sub;
  if (!u.color.empty()) j["color"] = u.color;
  return j;
}

Json ToJson(const ApplyControllerResult& r) {
  Json j = Json::object();
  j["controller_ip"] = r.controller_ip;
  j["applied_sequence"] = r.applied_sequence;
  j["units_written"] = r.units_written;
  if (r.rejected) j["rejected"] = true;
  if (!r.error.empty()) j["error"] = r.error;
  return j;
}

namespace {

constexpr std::string_view kAssignRunning = "assign_ids is running on this controller";

// What the pipeline needs to know of a controller, copied out under the
// configuration lock so that no I/O happens while it is held.
struct Target {
  bool configured = false;  // the controller exists and carries the unit
  bool demo = false;
  std::string device_type;
};

Target lookupTarget(const Deps& deps, std::string_view ip, int64_t unit) {
  std::shared_lock lock(deps.cfg_mu);
  Target t;
  t.demo = deps.cfg.demo;
  for (const auto& c : deps.cfg.controllers) {
    if (c.ip != ip) continue;
    const auto ids = c.AllIDs();
    t.configured = std::find(ids.begin(), ids.end(), unit) != ids.end();
    t.device_type = c.device_type;
    break;
  }
  return t;
}

std::tm localNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// enqueueUnitWrite queues the state write of one unit: registers 0..6 and,
// chained to it, register 28 for "0Sub_6Count".
Expected<bus::Pending> enqueueUnitWrite(bus::Scheduler& scheduler, int64_t unit, bool active,
                                        int64_t number, int64_t sub, std::string_view color,
                                        std::string_view device_type, bus::Admit admit) {
  if (!config::ValidUnitID(unit))
    return platform::Fail(fmt::format("unit {} is not a bus address", unit));
  auto writes =
      ptl::StateWrites(ptl::DesiredState{active, number, sub, std::string(color)}, device_type);
  std::vector<bus::WriteStep> then;
  for (size_t i = 1; i < writes.size(); ++i)
    then.push_back({writes[i].address, std::move(writes[i].values)});
  return scheduler.EnqueueWrite(static_cast<uint8_t>(unit), writes[0].address,
                                std::move(writes[0].values), std::move(then), std::move(admit));
}

}  // namespace

Expected<void> writeUnitToBus(bus::Scheduler& scheduler, int64_t unit, bool active, int64_t number,
                              int64_t sub, std::string_view color, std::string_view device_type,
                              std::function<Expected<void>()> admit) {
  auto pending =
      enqueueUnitWrite(scheduler, unit, active, number, sub, color, device_type, std::move(admit));
  if (!pending) return std::unexpected(pending.error());
  if (auto r = scheduler.Await(*pending); !r) return std::unexpected(r.error());
  return {};
}

std::function<Expected<void>()> NotDuringAssignment(Deps& deps, std::string_view ip) {
  // The tracker lives as long as the process; the write may outlive the
  // request that queued it.
  return [tracker = &deps.assign, ip = std::string(ip)]() -> Expected<void> {
    if (tracker->IsRunning(ip)) return platform::Fail(std::string(kAssignRunning));
    return {};
  };
}

size_t Lookahead(size_t priority_capacity) {
  return std::clamp<size_t>(priority_capacity / 4, 1, 16);
}

namespace {

// Recorder gathers the Redis writes that record applied states (the actual
// state, then the statistics of each unit) and sends them in one pipeline,
// so that recording costs one round trip per unit, or one per snapshot.
// Results are ignored, as with each write on its own.
class Recorder {
 public:
  explicit Recorder(platform::redis::Client& rdb) : rdb_(rdb) {}

  void Actual(std::string_view ip, int64_t unit, bool active, int64_t number, int64_t sub,
              std::string_view color) {
    ptl::ActualState s = ptl::InactiveState(ip, unit);
    s.state = std::string(active ? ptl::kStateActivated : ptl::kStateDeactivated);
    s.color = std::string(color);
    s.number = number;
    s.sub = sub;
    cmds_.push_back({"SET", keys::Actual(ip, unit), ptl::ToJsonText(s)});
  }

  void Stats(std::string_view ip, int64_t unit, bool active, std::string_view color) {
    if (!have_time_) {
      const std::tm now = localNow();
      day_ = fmt::format("{:04d}-{:02d}-{:02d}", now.tm_year + 1900, now.tm_mon + 1, now.tm_mday);
      hour_ = fmt::format("{:02d}", now.tm_hour);
      have_time_ = true;
    }
    const std::string field = fmt::format("{}:{}", ip, unit);
    if (active) {
      cmds_.push_back({"HINCRBY", std::string(keys::kStatsActivations), field, "1"});
      if (!color.empty())
        cmds_.push_back({"HINCRBY", std::string(keys::kStatsColors), std::string(color), "1"});
    } else {
      cmds_.push_back({"HINCRBY", std::string(keys::kStatsDeactivations), field, "1"});
    }
    cmds_.push_back({"HINCRBY", std::string(keys::kStatsControllers), std::string(ip), "1"});
    cmds_.push_back({"HINCRBY", std::string(keys::kStatsDaily), day_, "1"});
    cmds_.push_back({"HINCRBY", std::string(keys::kStatsHourly), hour_, "1"});
  }

  size_t Size() const { return cmds_.size(); }

  void Flush(const Context& ctx) {
    if (!cmds_.empty()) {
      auto p = rdb_.NewPipeline();
      for (auto& c : cmds_) p.Add(std::move(c));
      (void)p.Exec(ctx);
      cmds_.clear();
    }
    have_time_ = false;
  }

 private:
  platform::redis::Client& rdb_;
  std::vector<std::vector<std::string>> cmds_;
  bool have_time_ = false;
  std::string day_, hour_;
};

// Prepared: a unit that passed the checks of the pipeline and may be written.
struct Prepared {
  Target target;
  std::shared_ptr<bus::Scheduler> scheduler;
};

Expected<Prepared> prepare(const Context& ctx, Deps& deps, std::string_view ip, int64_t unit) {
  if (auto err = ctx.Err()) return std::unexpected(*err);
  if (deps.assign.IsRunning(ip)) return platform::Fail(std::string(kAssignRunning));
  Prepared p;
  p.target = lookupTarget(deps, ip, unit);
  if (!p.target.configured)
    return platform::Fail(fmt::format("unit {} is not configured for controller {}", unit, ip));
  p.scheduler = deps.schedulers.Get(ip);
  if (!p.scheduler) return platform::Fail(fmt::format("scheduler for {} not found", ip));
  // A poll reading taken from now until the write is done may be stale.
  if (!p.target.demo) deps.prev_cache.NoteWrite(ip, unit);
  return p;
}

// finish does what follows the device write (none in demo mode): a failed
// write is counted and returned, a good one recorded in `rec`.
Expected<void> finish(Deps& deps, std::string_view ip, int64_t unit, bool active, int64_t number,
                      int64_t sub, std::string_view color, bool demo, Expected<void> written,
                      Recorder& rec) {
  if (!demo) {
    if (!written) {
      log::Error("modbus write failed",
                 {{"ip", std::string(ip)}, {"unit", unit}, {"error", written.error()}});
      metrics::Get()
          .ptl_unit_modbus_errors_total.With({std::string(ip), std::to_string(unit), "write"})
          .Inc();
      if (deps.telemetry) deps.telemetry->IncModbusError();
      return written;
    }
    deps.prev_cache.Invalidate(ip, unit);
  }
  rec.Actual(ip, unit, active, number, sub, color);
  rec.Stats(ip, unit, active, color);
  return {};
}

// applyRecorded is ApplyDesiredState with the recording left in `rec`.
Expected<void> applyRecorded(const Context& ctx, Deps& deps, std::string_view ip, int64_t unit,
                             bool active, int64_t number, int64_t sub, std::string_view color,
                             Recorder& rec) {
  auto p = prepare(ctx, deps, ip, unit);
  if (!p) return std::unexpected(p.error());
  Expected<void> written;
  if (!p->target.demo)
    written = writeUnitToBus(*p->scheduler, unit, active, number, sub, color, p->target.device_type,
                             NotDuringAssignment(deps, ip));
  return finish(deps, ip, unit, active, number, sub, color, p->target.demo, std::move(written),
                rec);
}

}  // namespace

void updateActualFromDesired(const Context& ctx, platform::redis::Client& rdb, std::string_view ip,
                             int64_t unit, bool active, int64_t number, int64_t sub,
                             std::string_view color) {
  Recorder rec(rdb);
  rec.Actual(ip, unit, active, number, sub, color);
  rec.Flush(ctx);
}

void recordApplyStats(const Context& ctx, platform::redis::Client& rdb, std::string_view ip,
                      int64_t unit, bool active, int64_t /*number*/, int64_t /*sub*/,
                      std::string_view color) {
  Recorder rec(rdb);
  rec.Stats(ip, unit, active, color);
  rec.Flush(ctx);
}

Expected<void> ApplyDesiredState(const Context& ctx, Deps& deps, std::string_view ip, int64_t unit,
                                 bool active, int64_t number, int64_t sub, std::string_view color) {
  Recorder rec(*deps.rdb);
  auto r = applyRecorded(ctx, deps, ip, unit, active, number, sub, color, rec);
  rec.Flush(ctx);
  return r;
}

namespace {

// logApplied logs the outcome of one unit of a snapshot; true when written.
bool logApplied(std::string_view ip, int64_t sequence, const ApplyUnit& u,
                const Expected<void>& r) {
  if (!r) {
    log::Error(
        "apply unit failed",
        {{"ip", std::string(ip)}, {"unit", u.unit}, {"seq", sequence}, {"error", r.error()}});
    return false;
  }
  log::Info("apply unit (written)", {{"ip", std::string(ip)},
                                     {"unit", u.unit},
                                     {"seq", sequence},
                                     {"active", u.active},
                                     {"color", u.color},
                                     {"number", u.number},
                                     {"sub", u.sub}});
  return true;
}

bool applyUnitRecorded(const Context& ctx, Deps& deps, std::string_view ip, int64_t sequence,
                       const ApplyUnit& u, Recorder& rec) {
  return logApplied(ip, sequence, u,
                    applyRecorded(ctx, deps, ip, u.unit, u.active, u.number, u.sub, u.color, rec));
}

// InFlight: one unit of a snapshot between its checks and its outcome.
struct InFlight {
  const ApplyUnit* unit = nullptr;
  std::optional<platform::Error> refused;  // a check failed: nothing written
  bool demo = false;
  std::shared_ptr<bus::Scheduler> scheduler;
  Expected<bus::Pending> pending;  // the queued write outside demo mode

  bool Ready() const {
    return refused || demo || !pending ||
           pending->result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
};

// startUnit runs the checks of one unit of a snapshot and queues its write.
// What concerns the controller (demo mode, device type, scheduler) was
// looked up once for the whole snapshot, and the unit is known to be one of
// its units.
InFlight startUnit(Deps& deps, std::string_view ip, const ApplyUnit& u, const Prepared& ctl) {
  InFlight f;
  f.unit = &u;
  if (deps.assign.IsRunning(ip)) {
    f.refused = platform::Error(std::string(kAssignRunning));
    return f;
  }
  f.demo = ctl.target.demo;
  if (f.demo) return f;
  f.scheduler = ctl.scheduler;
  deps.prev_cache.NoteWrite(ip, u.unit);
  f.pending = enqueueUnitWrite(*f.scheduler, u.unit, u.active, u.number, u.sub, u.color,
                               ctl.target.device_type, NotDuringAssignment(deps, ip));
  return f;
}

// completeUnit waits for a unit's write and records it as ApplyDesiredState
// would have; true when written.
bool completeUnit(Deps& deps, std::string_view ip, int64_t sequence, InFlight& f, Recorder& rec) {
  const ApplyUnit& u = *f.unit;
  if (f.refused) return logApplied(ip, sequence, u, std::unexpected(*f.refused));
  Expected<void> written;
  if (!f.demo) {
    if (!f.pending) written = std::unexpected(f.pending.error());
    // The limit runs from now, when the unit before this one is done, as if
    // this write had been submitted only now.
    else if (auto a = f.scheduler->Await(*f.pending, bus::Since::kNow); !a)
      written = std::unexpected(a.error());
  }
  return logApplied(ip, sequence, u,
                    finish(deps, ip, u.unit, u.active, u.number, u.sub, u.color, f.demo,
                           std::move(written), rec));
}

// A snapshot's recording is sent in batches of this many commands (about 40
// units): each round trip to Redis overlaps the bus writes still queued on
// the scheduler, and a very large snapshot does not build one huge pipeline.
constexpr size_t kRecordBatch = 256;

}  // namespace

bool applyUnit(const Context& ctx, Deps& deps, std::string_view ip, int64_t sequence,
               const ApplyUnit& u) {
  Recorder rec(*deps.rdb);
  const bool ok = applyUnitRecorded(ctx, deps, ip, sequence, u, rec);
  rec.Flush(ctx);
  return ok;
}

std::shared_ptr<std::mutex> applyLockFor(Deps& deps, std::string_view ip) {
  return deps.apply_locks.For(ip);
}

ApplyControllerResult applyController(const Context& ctx, Deps& deps, std::string_view ip,
                                      int64_t sequence, const std::vector<ApplyUnit>& units) {
  ApplyControllerResult result;
  result.controller_ip = std::string(ip);
  Prepared ctl;
  ctl.scheduler = deps.schedulers.Get(ip);
  if (!ctl.scheduler) {
    result.error = fmt::format("controller {} not found", ip);
    return result;
  }
  auto lock_ptr = applyLockFor(deps, ip);
  std::lock_guard lock(*lock_ptr);

  if (auto stored = deps.rdb->Get(ctx, keys::AppliedSeq(ip)); stored) {
    int64_t seq = 0;
    auto [p, ec] = std::from_chars(stored->data(), stored->data() + stored->size(), seq);
    if (ec != std::errc() || p != stored->data() + stored->size()) seq = 0;
    if (seq >= sequence) {
      result.applied_sequence = seq;
      result.rejected = true;
      return result;
    }
  }

  std::vector<int64_t> ids;
  {
    std::shared_lock cfg_lock(deps.cfg_mu);
    ctl.target.demo = deps.cfg.demo;
    for (const auto& c : deps.cfg.controllers)
      if (c.ip == ip) {
        ids = c.AllIDs();
        ctl.target.device_type = c.device_type;
        break;
      }
  }
  std::sort(ids.begin(), ids.end());
  // The units go to the bus one after another, in order. A few of their
  // writes are queued ahead on the scheduler (Lookahead: enough to keep the
  // bus busy, few enough that other writers interleave) and their outcomes
  // collected in order as they come, so the bus never waits for this
  // thread; states and statistics are recorded in batches, which keeps
  // Redis round trips off the bus's critical path. The sequence is stored
  // after everything is recorded.
  const size_t ahead = Lookahead(ctl.scheduler->Limit().priority_capacity);
  Recorder rec(*deps.rdb);
  std::deque<InFlight> flight;
  auto completeFront = [&] {
    if (completeUnit(deps, ip, sequence, flight.front(), rec)) ++result.units_written;
    flight.pop_front();
    if (rec.Size() >= kRecordBatch) rec.Flush(ctx);
  };
  for (const auto& u : units) {
    if (ctx.Done()) break;
    if (!std::binary_search(ids.begin(), ids.end(), u.unit)) continue;
    while (flight.size() >= ahead) completeFront();
    flight.push_back(startUnit(deps, ip, u, ctl));
    while (!flight.empty() && flight.front().Ready()) completeFront();
  }
  while (!flight.empty()) completeFront();
  rec.Flush(ctx);
  (void)deps.rdb->Set(ctx, keys::AppliedSeq(ip), std::to_string(sequence));
  result.applied_sequence = sequence;
  return result;
}

}  // namespace slotd::apply
