#include "slotd/src/apply/apply.hpp"

#include <algorithm>
#include <deque>
#include <optional>

#include <fmt/format.h>

#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/work_pool.hpp"
#include "slotd/src/apply/assign_tracker.hpp"
#include "slotd/src/bus/scheduler_table.hpp"
#include "slotd/src/config/config.hpp"
#include "slotd/src/metrics/metrics.hpp"
#include "slotd/src/ptl/registers.hpp"
#include "slotd/src/worker/prev_cache.hpp"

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

size_t Lookahead(size_t priority_capacity) {
  return std::clamp<size_t>(priority_capacity / 4, 1, 16);
}

namespace {

constexpr std::string_view kAssignRunning = "assign_ids is running on this controller";
// The recording of an asynchronous application has a limit of its own: no
// request context bounds it.
constexpr auto kRecordTimeout = std::chrono::seconds(5);
// Threads that record asynchronous applications; each recording is one
// round trip to Redis.
constexpr size_t kRecordThreads = 4;

ptl::DesiredState desired(const ApplyUnit& u) { return {u.active, u.number, u.sub, u.color}; }

}  // namespace

// What the pipeline needs to know of a controller, copied out under the
// configuration lock so that no I/O happens while it is held.
struct Pipeline::Target {
  bool configured = false;  // the controller exists and carries the unit
  std::string device_type;
};

// A unit that passed the checks of the pipeline and may be written.
struct Pipeline::Prepared {
  Target target;
  std::shared_ptr<bus::Scheduler> scheduler;
};

// AsyncApply: an asynchronous application between its posted write and
// its recording.
struct Pipeline::AsyncApply {
  Pipeline* pipeline = nullptr;
  std::string ip;
  int64_t unit = 0;
  ptl::DesiredState state;
  Applied done;

  void Record(Expected<void> written) {
    auto rec = pipeline->store_.NewBatch();
    auto r = pipeline->finish(ip, unit, state, std::move(written), rec);
    rec.Flush(Context::WithTimeout(Context::Background(), kRecordTimeout));
    done(std::move(r));
  }
};

// Completions runs the recordings of asynchronous applications. A write
// whose outcome arrives after the pipeline has gone (a scheduler drained
// at its destruction) is answered unrecorded.
struct Pipeline::Completions {
  std::mutex mu;
  bool open = true;
  platform::WorkPool pool{kRecordThreads};

  void Complete(std::unique_ptr<AsyncApply> a, Expected<void> written) {
    {
      std::lock_guard lock(mu);
      if (open) {
        pool.Submit([a = std::move(a), written = std::move(written)]() mutable {
          a->Record(std::move(written));
        });
        return;
      }
    }
    a->done(std::move(written));
  }
};

Pipeline::Pipeline(Parts parts)
    : parts_(std::move(parts)),
      store_(*parts_.rdb),
      completions_(std::make_shared<Completions>()) {}

Pipeline::~Pipeline() {
  {
    std::lock_guard lock(completions_->mu);
    completions_->open = false;
  }
  completions_->pool.Stop();
}

Pipeline::Target Pipeline::lookupTarget(std::string_view ip, int64_t unit) const {
  std::shared_lock lock(*parts_.cfg_mu);
  Target t;
  for (const auto& c : parts_.cfg->controllers) {
    if (c.ip != ip) continue;
    const auto ids = c.AllIDs();
    t.configured = std::find(ids.begin(), ids.end(), unit) != ids.end();
    t.device_type = c.device_type;
    break;
  }
  return t;
}

bus::Admit Pipeline::NotDuringAssignment(std::string_view ip) const {
  // The tracker lives as long as the process; the write may outlive the
  // request that queued it.
  return [tracker = parts_.assign, ip = std::string(ip)]() -> Expected<void> {
    if (tracker->IsRunning(ip)) return platform::Fail(std::string(kAssignRunning));
    return {};
  };
}

Expected<Pipeline::Prepared> Pipeline::prepare(const Context& ctx, std::string_view ip,
                                               int64_t unit) {
  if (auto err = ctx.Err()) return std::unexpected(*err);
  if (parts_.assign->IsRunning(ip)) return platform::Fail(std::string(kAssignRunning));
  Prepared p;
  p.target = lookupTarget(ip, unit);
  if (!p.target.configured)
    return platform::Fail(fmt::format("unit {} is not configured for controller {}", unit, ip));
  p.scheduler = parts_.schedulers->Get(ip);
  if (!p.scheduler) return platform::Fail(fmt::format("scheduler for {} not found", ip));
  if (!config::ValidUnitID(unit))
    return platform::Fail(fmt::format("unit {} is not a bus address", unit));
  // A poll reading taken from now until the write is done may be stale.
  parts_.prev_cache->NoteWrite(ip, unit);
  return p;
}

// finish does what follows the device write: a failed write is counted and
// returned, a good one recorded in `rec`.
Expected<void> Pipeline::finish(std::string_view ip, int64_t unit, const ptl::DesiredState& s,
                                Expected<void> written, Store::Batch& rec) {
  if (!written) {
    log::Error("modbus write failed",
               {{"ip", std::string(ip)}, {"unit", unit}, {"error", written.error()}});
    metrics::Get()
        .ptl_unit_modbus_errors_total.With({std::string(ip), std::to_string(unit), "write"})
        .Inc();
    if (parts_.count_modbus_error) parts_.count_modbus_error();
    return written;
  }
  parts_.prev_cache->Invalidate(ip, unit);
  rec.Actual(ip, unit, s);
  rec.Stats(ip, unit, s);
  return {};
}

Expected<void> Pipeline::applyRecorded(const Context& ctx, std::string_view ip, int64_t unit,
                                       const ptl::DesiredState& s, Store::Batch& rec) {
  auto p = prepare(ctx, ip, unit);
  if (!p) return std::unexpected(p.error());
  Expected<void> written;
  auto pending = p->scheduler->EnqueueWrites(static_cast<uint8_t>(unit),
                                             ptl::StateWrites(s, p->target.device_type),
                                             NotDuringAssignment(ip));
  if (!pending)
    written = std::unexpected(pending.error());
  else
    written = p->scheduler->Await(*pending);
  return finish(ip, unit, s, std::move(written), rec);
}

Expected<void> Pipeline::Apply(const Context& ctx, std::string_view ip, int64_t unit,
                               const ptl::DesiredState& s) {
  auto rec = store_.NewBatch();
  auto r = applyRecorded(ctx, ip, unit, s, rec);
  rec.Flush(ctx);
  return r;
}

void Pipeline::ApplyAsync(const Context& ctx, const std::string& ip, int64_t unit,
                          const ptl::DesiredState& s, Applied done) {
  auto p = prepare(ctx, ip, unit);
  if (!p) return done(std::unexpected(p.error()));
  auto a = std::make_unique<AsyncApply>(AsyncApply{this, ip, unit, s, std::move(done)});
  // The recording runs on the pipeline's pool, never on the bus worker.
  p->scheduler->PostWrites(
      static_cast<uint8_t>(unit), ptl::StateWrites(s, p->target.device_type),
      NotDuringAssignment(ip),
      [completions = completions_, a = std::move(a)](Expected<void> written) mutable {
        completions->Complete(std::move(a), std::move(written));
      });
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
  if (log::Default()->Enabled(log::Level::kInfo))
    log::Info("apply unit (written)", {{"ip", std::string(ip)},
                                       {"unit", u.unit},
                                       {"seq", sequence},
                                       {"active", u.active},
                                       {"color", u.color},
                                       {"number", u.number},
                                       {"sub", u.sub}});
  return true;
}

}  // namespace

// InFlight: one unit of a snapshot between its checks and its outcome.
struct Pipeline::InFlight {
  const ApplyUnit* unit = nullptr;
  std::optional<platform::Error> refused;  // a check failed: nothing written
  std::shared_ptr<bus::Scheduler> scheduler;
  Expected<bus::Pending> pending;  // the queued write

  bool Ready() const {
    return refused || !pending ||
           pending->result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
};

// startUnit runs the checks of one unit of a snapshot and queues its write.
// What concerns the controller (device type, scheduler) was
// looked up once for the whole snapshot, and the unit is known to be one of
// its units.
Pipeline::InFlight Pipeline::startUnit(std::string_view ip, const ApplyUnit& u,
                                       const Prepared& ctl) {
  InFlight f;
  f.unit = &u;
  if (parts_.assign->IsRunning(ip)) {
    f.refused = platform::Error(std::string(kAssignRunning));
    return f;
  }
  // Unit 0 would be a broadcast to every unit of the bus.
  if (!config::ValidUnitID(u.unit)) {
    f.refused = platform::Error(fmt::format("unit {} is not a bus address", u.unit));
    return f;
  }
  f.scheduler = ctl.scheduler;
  parts_.prev_cache->NoteWrite(ip, u.unit);
  f.pending = f.scheduler->EnqueueWrites(static_cast<uint8_t>(u.unit),
                                         ptl::StateWrites(desired(u), ctl.target.device_type),
                                         NotDuringAssignment(ip));
  return f;
}

// completeUnit waits for a unit's write and records it as Apply would have;
// true when written.
bool Pipeline::completeUnit(std::string_view ip, int64_t sequence, InFlight& f, Store::Batch& rec) {
  const ApplyUnit& u = *f.unit;
  if (f.refused) return logApplied(ip, sequence, u, std::unexpected(*f.refused));
  Expected<void> written;
  if (!f.pending) written = std::unexpected(f.pending.error());
  // The limit runs from now, when the unit before this one is done, as if
  // this write had been submitted only now.
  else if (auto a = f.scheduler->Await(*f.pending, bus::Since::kNow); !a)
    written = std::unexpected(a.error());
  return logApplied(ip, sequence, u, finish(ip, u.unit, desired(u), std::move(written), rec));
}

ApplyControllerResult Pipeline::ApplyController(const Context& ctx, std::string_view ip,
                                                int64_t sequence,
                                                const std::vector<ApplyUnit>& units) {
  ApplyControllerResult result;
  result.controller_ip = std::string(ip);
  Prepared ctl;
  ctl.scheduler = parts_.schedulers->Get(ip);
  if (!ctl.scheduler) {
    result.error = fmt::format("controller {} not found", ip);
    return result;
  }
  auto lock_ptr = locks_.For(ip);
  std::lock_guard lock(*lock_ptr);

  if (auto stored = store_.AppliedSeq(ctx, ip); stored && *stored >= sequence) {
    result.applied_sequence = *stored;
    result.rejected = true;
    return result;
  }

  std::vector<int64_t> ids;
  {
    std::shared_lock cfg_lock(*parts_.cfg_mu);
    for (const auto& c : parts_.cfg->controllers)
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
  // thread. The states and statistics of the whole snapshot are recorded
  // in one round trip once the bus is done with it, and the sequence after
  // them.
  const size_t ahead = Lookahead(ctl.scheduler->Limit().priority_capacity);
  auto rec = store_.NewBatch();
  std::deque<InFlight> flight;
  auto completeFront = [&] {
    if (completeUnit(ip, sequence, flight.front(), rec)) ++result.units_written;
    flight.pop_front();
  };
  for (const auto& u : units) {
    if (ctx.Done()) break;
    if (!std::binary_search(ids.begin(), ids.end(), u.unit)) continue;
    while (flight.size() >= ahead) completeFront();
    flight.push_back(startUnit(ip, u, ctl));
    while (!flight.empty() && flight.front().Ready()) completeFront();
  }
  while (!flight.empty()) completeFront();
  rec.Flush(ctx);
  store_.SetAppliedSeq(ctx, ip, sequence);
  result.applied_sequence = sequence;
  return result;
}

}  // namespace slotd::apply
