#pragma once
// The apply pipeline: the single path by which slotd changes what a unit
// shows. One unit (ApplyDesiredState) or a sequenced snapshot of one
// controller (applyController) is written through the controller's bus
// scheduler as priority commands; the written state is then recorded as the
// unit's actual state in Redis and counted in the statistics.

#include <cstdint>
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

namespace slotd::api {

struct Deps;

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
// for controller %s", "scheduler for %s not found", or the device error.
platform::Expected<void> ApplyDesiredState(const platform::Context& ctx, Deps& deps,
                                           std::string_view ip, int64_t unit, bool active,
                                           int64_t number, int64_t sub, std::string_view color);

// applyController applies a snapshot unless a snapshot with the same or a
// newer sequence was applied to the controller before.
ApplyControllerResult applyController(const platform::Context& ctx, Deps& deps, std::string_view ip,
                                      int64_t sequence, const std::vector<ApplyUnit>& units);

// applyUnit: ApplyDesiredState with logging; true when the unit was written.
bool applyUnit(const platform::Context& ctx, Deps& deps, std::string_view ip, int64_t sequence,
               const ApplyUnit& u);

// writeUnitToBus submits the state write of one unit: registers 0..6, then
// register 28 for "0Sub_6Count" once the first write succeeded.
platform::Expected<void> writeUnitToBus(bus::Scheduler& scheduler, int64_t unit, bool active,
                                        int64_t number, int64_t sub, std::string_view color,
                                        std::string_view device_type);

// updateActualFromDesired stores the state as requested (not capped) as the
// unit's actual state; the next poll replaces it with what the unit reports.
void updateActualFromDesired(const platform::Context& ctx, platform::redis::Client& rdb,
                             std::string_view ip, int64_t unit, bool active, int64_t number,
                             int64_t sub, std::string_view color);

// recordApplyStats counts one application in one pipeline; errors ignored.
void recordApplyStats(const platform::Context& ctx, platform::redis::Client& rdb,
                      std::string_view ip, int64_t unit, bool active, int64_t number, int64_t sub,
                      std::string_view color);

// resetControllerState marks every unit of the controller switched off in
// Redis and drops their soft-press overlays; errors ignored.
void resetControllerState(const platform::Context& ctx, platform::redis::Client& rdb,
                          const config::Config& cfg, std::string_view ip);

std::shared_ptr<std::mutex> applyLockFor(Deps& deps, std::string_view ip);

}  // namespace slotd::api
