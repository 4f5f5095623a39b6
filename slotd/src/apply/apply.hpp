#pragma once
// The apply pipeline: the single path by which slotd changes what a unit
// shows. One unit (ApplyDesiredState) or a sequenced snapshot of one
// controller (applyController) is written through the controller's bus
// scheduler as priority commands; the written state is then recorded as the
// unit's actual state in Redis and counted in the statistics.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/json_fwd.hpp"

namespace platform::redis {
class Client;
}

namespace slotd::config {
struct Config;
}

namespace slotd::bus {
class Scheduler;
}

namespace slotd::app {
struct Deps;
}

namespace slotd::apply {

using app::Deps;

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

// ApplyDesiredState puts one state on one unit and records it. Errors:
// "assign_ids is running on this controller", "unit %d is not configured
// for controller %s", "scheduler for %s not found", the device error, or
// the context's error when ctx ended before the write.
platform::Expected<void> ApplyDesiredState(const platform::Context& ctx, Deps& deps,
                                           std::string_view ip, int64_t unit, bool active,
                                           int64_t number, int64_t sub, std::string_view color);

// applyController applies a snapshot unless a snapshot with the same or a
// newer sequence was applied to the controller before. Each unit has the
// outcome it would have if the units were written one after another: its
// result limit starts when the unit before it is done, however far ahead
// its write was queued. It stops at the unit where ctx ends.
ApplyControllerResult applyController(const platform::Context& ctx, Deps& deps, std::string_view ip,
                                      int64_t sequence, const std::vector<ApplyUnit>& units);

// applyUnit: ApplyDesiredState with logging; true when the unit was written.
bool applyUnit(const platform::Context& ctx, Deps& deps, std::string_view ip, int64_t sequence,
               const ApplyUnit& u);

// writeUnitToBus submits the state write of one unit: registers 0..6, then
// register 28 for "0Sub_6Count" once the first write succeeded. `admit` is
// asked again when the bus takes the write up.
platform::Expected<void> writeUnitToBus(bus::Scheduler& scheduler, int64_t unit, bool active,
                                        int64_t number, int64_t sub, std::string_view color,
                                        std::string_view device_type,
                                        std::function<platform::Expected<void>()> admit = {});

// NotDuringAssignment: the admission check of every writer other than the
// ID assignment, made again when the bus takes a write up, so that no write
// queued before a job started reaches the controller once it runs.
std::function<platform::Expected<void>()> NotDuringAssignment(Deps& deps, std::string_view ip);

// Lookahead: how many writes of one snapshot may wait on the controller's
// priority queue at once. A quarter of the queue at most, so that single
// writes and clears of other callers find room between them.
size_t Lookahead(size_t priority_capacity);

// updateActualFromDesired stores the state as requested (not capped) as the
// unit's actual state; the next poll replaces it with what the unit reports.
void updateActualFromDesired(const platform::Context& ctx, platform::redis::Client& rdb,
                             std::string_view ip, int64_t unit, bool active, int64_t number,
                             int64_t sub, std::string_view color);

// recordApplyStats counts one application in one pipeline; errors ignored.
void recordApplyStats(const platform::Context& ctx, platform::redis::Client& rdb,
                      std::string_view ip, int64_t unit, bool active, int64_t number, int64_t sub,
                      std::string_view color);

std::shared_ptr<std::mutex> applyLockFor(Deps& deps, std::string_view ip);

}  // namespace slotd::apply
