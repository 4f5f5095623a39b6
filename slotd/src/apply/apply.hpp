#pragma once
// The apply pipeline: the single path by which slotd changes what a unit
// shows. One unit (Apply, or ApplyAsync for a caller that must hold no
// thread while a bus is slow) or a sequenced snapshot of one controller
// (ApplyController) is written through the controller's bus scheduler as
// priority commands; the written state is then recorded as the unit's
// actual state in Redis and counted in the statistics (Store).
//
// The pipeline is given only what it uses (Parts), all owned elsewhere and
// outliving it. It owns the per-controller snapshot locks, the store, and a
// small pool on which the recordings of asynchronous applications run, so
// that neither the bus worker nor the caller's thread waits on Redis for
// them.

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/json_fwd.hpp"
#include "slotd/src/apply/apply_locks.hpp"
#include "slotd/src/apply/store.hpp"
#include "slotd/src/bus/scheduler.hpp"
#include "slotd/src/ptl/records.hpp"

namespace platform::redis {
class Client;
}
namespace slotd::config {
struct Config;
}
namespace slotd::bus {
class SchedulerTable;
}
namespace slotd::worker {
class PrevCache;
}

namespace slotd::apply {

class AssignTracker;

// One item of a snapshot.
struct ApplyUnit {
  int64_t unit = 0;
  bool active = false;
  int64_t number = 0;  // left out of the JSON when 0
  int64_t sub = 0;     // left out of the JSON when 0
  std::string color;   // left out of the JSON when empty
};

struct ApplyControllerResult {
  std::string controller_ip;
  int64_t applied_sequence = 0;
  int64_t units_written = 0;
  bool rejected = false;  // left out of the JSON when false
  std::string error;      // left out of the JSON when empty
};

platform::json::Json ToJson(const ApplyUnit& u);
platform::json::Json ToJson(const ApplyControllerResult& r);

// Parts: what the pipeline reads and uses, owned by the service.
struct Parts {
  // The live configuration (each controller's units and device type), read
  // under a shared lock of cfg_mu.
  const config::Config* cfg = nullptr;
  std::shared_mutex* cfg_mu = nullptr;
  platform::redis::Client* rdb = nullptr;
  bus::SchedulerTable* schedulers = nullptr;
  // Controllers under ID assignment refuse every other writer.
  AssignTracker* assign = nullptr;
  // The poller's previous readings, forgotten for a unit once written.
  worker::PrevCache* prev_cache = nullptr;
  // Counts one failed device write in the usage counters (may be empty).
  std::function<void()> count_modbus_error;
};

// Applied receives the outcome of an asynchronous application, once, on a
// thread of the pipeline (or at once on the caller's thread when a check
// refused it). It must not block for long.
using Applied = std::move_only_function<void(platform::Expected<void>)>;

class Pipeline {
 public:
  explicit Pipeline(Parts parts);
  // Runs the recordings still queued.
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Apply puts one state on one unit and records it. Errors: "assign_ids is
  // running on this controller", "unit %d is not configured for controller
  // %s", "scheduler for %s not found", the device error, or the context's
  // error when ctx ended before the write.
  platform::Expected<void> Apply(const platform::Context& ctx, std::string_view ip, int64_t unit,
                                 const ptl::DesiredState& s);
  // ApplyAsync does the same without waiting: the checks run now, the
  // write is posted to the bus, and `done` gets the outcome once the state
  // is recorded (or the scheduler's queue or result time-out).
  void ApplyAsync(const platform::Context& ctx, const std::string& ip, int64_t unit,
                  const ptl::DesiredState& s, Applied done);

  // ApplyController applies a snapshot unless a snapshot with the same or a
  // newer sequence was applied to the controller before. Each unit has the
  // outcome it would have if the units were written one after another: its
  // result limit starts when the unit before it is done, however far ahead
  // its write was queued. It stops at the unit where ctx ends.
  ApplyControllerResult ApplyController(const platform::Context& ctx, std::string_view ip,
                                        int64_t sequence, const std::vector<ApplyUnit>& units);

  // Clear switches every unit of a controller off with one broadcast and
  // marks them off in Redis; refused with "assign_ids is running on this
  // controller" while an ID assignment runs. A failed broadcast is logged
  // "clear failed" and the units are still marked off.
  platform::Expected<void> Clear(const platform::Context& ctx, std::string_view ip);
  // BroadcastClear: the clear write to every unit of the controller, refused
  // at the bus when an ID assignment has started meanwhile.
  platform::Expected<void> BroadcastClear(bus::Scheduler& s);
  // ResetController marks every unit of the controller switched off in Redis
  // and drops their soft-press overlays; errors ignored.
  void ResetController(const platform::Context& ctx, std::string_view ip);

  // NotDuringAssignment: the admission check of every writer other than the
  // ID assignment, made again when the bus takes a write up, so that no
  // write queued before a job started reaches the controller once it runs.
  bus::Admit NotDuringAssignment(std::string_view ip) const;

  Store& Recorder() { return store_; }

 private:
  struct Target;
  struct Prepared;
  struct Chunk;
  struct AsyncApply;
  struct Completions;

  Target lookupTarget(std::string_view ip, int64_t unit) const;
  platform::Expected<Prepared> prepare(const platform::Context& ctx, std::string_view ip,
                                       int64_t unit);
  // finish does what follows the device write of one unit; `record`, when
  // given, is the unit's state record encoded ahead.
  platform::Expected<void> finish(std::string_view ip, int64_t unit, const ptl::DesiredState& s,
                                  platform::Expected<void> written, Store::Batch& rec,
                                  std::pair<std::string, std::string>* record = nullptr);
  platform::Expected<void> applyRecorded(const platform::Context& ctx, std::string_view ip,
                                         int64_t unit, const ptl::DesiredState& s,
                                         Store::Batch& rec);
  void addUnit(std::string_view ip, const ApplyUnit& u, const Prepared& ctl, Chunk& c);
  void sendChunk(const platform::Context& ctx, std::string_view ip, const Prepared& ctl, Chunk& c);
  int64_t completeChunk(const platform::Context& ctx, std::string_view ip, int64_t sequence,
                        const Prepared& ctl, Chunk& c, Store::Batch& rec);

  const Parts parts_;
  Store store_;
  ApplyLocks locks_;
  // Declared last: stopped first, while everything its jobs use is there.
  std::shared_ptr<Completions> completions_;
};

// Lookahead: how many writes of one snapshot show in the controller's
// queue length at once (the snapshot is one command of the priority
// queue, written unit after unit). A quarter of the queue at most, as if
// it queued its writes one by one and left room for single writes and
// clears of other callers.
size_t Lookahead(size_t priority_capacity);

}  // namespace slotd::apply
