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
// The outcome of a unit of a snapshot that the bus reached after the
// snapshot's context ended: not written, and not reported.
constexpr std::string_view kLeftOut = "left out: the snapshot stopped";
// The recording of an asynchronous application has a limit of its own: no
// request context bounds it.
constexpr auto kRecordTimeout = std::chrono::seconds(5);
// Threads that record asynchronous applications; each recording is one
// round trip to Redis.
constexpr size_t kRecordThreads = 4;
// The units of a snapshot whose records go to Redis in one round trip
// while the bus writes the next ones: a round trip for this many records
// takes a fraction of the bus time of as many units.
constexpr size_t kRecordGroup = 32;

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
                                Expected<void> written, Store::Batch& rec,
                                std::pair<std::string, std::string>* record) {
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
  if (record)
    rec.Put(std::move(*record));
  else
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
// A written unit is a debug line: the snapshot as a whole gets one line.
bool logApplied(std::string_view ip, int64_t sequence, const ApplyUnit& u,
                const Expected<void>& r) {
  if (!r) {
    log::Error(
        "apply unit failed",
        {{"ip", std::string(ip)}, {"unit", u.unit}, {"seq", sequence}, {"error", r.error()}});
    return false;
  }
  if (log::Default()->Enabled(log::Level::kDebug))
    log::Debug("apply unit (written)", {{"ip", std::string(ip)},
                                        {"unit", u.unit},
                                        {"seq", sequence},
                                        {"active", u.active},
                                        {"color", u.color},
                                        {"number", u.number},
                                        {"sub", u.sub}});
  return true;
}

}  // namespace

// Chunk: the units of a snapshot between their checks and their outcomes.
// The units that passed the checks go to the bus as one batch; their
// records are encoded while the bus writes them.
struct Pipeline::Chunk {
  struct Entry {
    const ApplyUnit* unit = nullptr;
    std::optional<platform::Error> refused;  // a check failed: nothing written
  };
  std::vector<Entry> entries;
  std::vector<bus::UnitWrites> writes;                       // the units that passed, in order
  std::vector<size_t> queued;                                // their entries
  std::vector<std::pair<std::string, std::string>> records;  // and their records
  Expected<bus::PendingBatch> pending = platform::Fail("not queued");
  size_t skipped = 0;  // units the bus reached after the end of the context
};

// addUnit runs the checks of one unit of a snapshot and adds it to the
// chunk. What concerns the controller (device type, scheduler) was looked
// up once for the whole snapshot, and the unit is known to be one of its
// units.
void Pipeline::addUnit(std::string_view ip, const ApplyUnit& u, const Prepared& ctl, Chunk& c) {
  Chunk::Entry e;
  e.unit = &u;
  if (parts_.assign->IsRunning(ip)) {
    e.refused = platform::Error(std::string(kAssignRunning));
  } else if (!config::ValidUnitID(u.unit)) {
    // Unit 0 would be a broadcast to every unit of the bus.
    e.refused = platform::Error(fmt::format("unit {} is not a bus address", u.unit));
  } else {
    parts_.prev_cache->NoteWrite(ip, u.unit);
    c.queued.push_back(c.entries.size());
    c.writes.push_back(
        {static_cast<uint8_t>(u.unit), ptl::StateWrites(desired(u), ctl.target.device_type)});
  }
  c.entries.push_back(std::move(e));
}

void Pipeline::sendChunk(const Context& ctx, std::string_view ip, const Prepared& ctl, Chunk& c) {
  if (!c.writes.empty()) {
    // A unit the bus reaches once ctx has ended is left out, as if the
    // snapshot had stopped there.
    c.pending = ctl.scheduler->EnqueueWriteBatch(
        std::move(c.writes),
        [admit = NotDuringAssignment(ip), ctx](size_t) -> Expected<void> {
          if (ctx.Done()) return platform::Fail(std::string(kLeftOut));
          return admit();
        },
        Lookahead(ctl.scheduler->Limit().priority_capacity));
  }
  // Encoded while the bus writes the units.
  c.records.reserve(c.queued.size());
  for (size_t k : c.queued)
    c.records.push_back(
        Store::Batch::ActualRecord(ip, c.entries[k].unit->unit, desired(*c.entries[k].unit)));
}

// completeChunk waits for a chunk's writes and records each unit as Apply
// would have, in unit order; the count of units written. The records go to
// Redis in groups of kRecordGroup units while the bus writes the next ones,
// so that only the last group's round trip follows the last write.
int64_t Pipeline::completeChunk(const Context& ctx, std::string_view ip, int64_t sequence,
                                const Prepared& ctl, Chunk& c, Store::Batch& rec) {
  int64_t written = 0;
  size_t logged = 0;  // entries done
  auto refusedUpTo = [&](size_t end) {
    for (; logged < end; ++logged)
      if (const auto& e = c.entries[logged]; e.refused)
        (void)logApplied(ip, sequence, *e.unit, std::unexpected(*e.refused));
  };
  auto take = [&](size_t i, const Expected<void>& r) {
    const size_t k = c.queued[i];
    refusedUpTo(k);
    logged = k + 1;
    if (!r && r.error().Message() == kLeftOut) {
      ++c.skipped;
      return;
    }
    const ApplyUnit& u = *c.entries[k].unit;
    if (logApplied(ip, sequence, u, finish(ip, u.unit, desired(u), r, rec, &c.records[i])))
      ++written;
    if ((i + 1) % kRecordGroup == 0 && i + 1 < c.queued.size()) rec.Flush(ctx);
  };
  if (!c.queued.empty()) {
    if (c.pending) {
      // Each unit's limit runs from when the unit before it is done, as if
      // its write had been submitted only then.
      ctl.scheduler->CollectBatch(*c.pending, bus::OperationName(bus::CommandType::kWrite),
                                  bus::Since::kNow, take, kRecordGroup);
    } else {
      for (size_t i = 0; i < c.queued.size(); ++i) take(i, std::unexpected(c.pending.error()));
    }
  }
  refusedUpTo(c.entries.size());
  return written;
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
  // The units go to the bus in order as one command, which the bus runs
  // unit after unit while other writers still get the bus between two
  // units; this thread encodes the records meanwhile and is woken each
  // time a group of units is done, to record them. The command shows as Lookahead writes
  // in the queue, as many as a caller queueing them one by one would keep
  // ahead. The states and statistics are recorded in groups of units as
  // the bus gets through them, the sequence last, once the bus is done.
  Chunk chunk;
  for (const auto& u : units) {
    if (ctx.Done()) break;
    if (!std::binary_search(ids.begin(), ids.end(), u.unit)) continue;
    addUnit(ip, u, ctl, chunk);
  }
  auto rec = store_.NewBatch();
  sendChunk(ctx, ip, ctl, chunk);
  result.units_written = completeChunk(ctx, ip, sequence, ctl, chunk, rec);
  const auto considered = static_cast<int64_t>(chunk.entries.size() - chunk.skipped);
  rec.AppliedSeq(ip, sequence);
  rec.Flush(ctx);
  result.applied_sequence = sequence;
  log::Info("apply snapshot", {{"ip", std::string(ip)},
                               {"seq", sequence},
                               {"units", considered},
                               {"written", result.units_written},
                               {"failed", considered - result.units_written}});
  return result;
}

}  // namespace slotd::apply
