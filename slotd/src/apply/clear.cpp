// Clearing: every unit of a controller switched off at once with one
// broadcast, and marked off in Redis.

#include "platform/log.hpp"
#include "slotd/src/apply/apply.hpp"
#include "slotd/src/apply/assign_tracker.hpp"
#include "slotd/src/bus/scheduler_table.hpp"
#include "slotd/src/config/config.hpp"
#include "slotd/src/ptl/registers.hpp"
#include "slotd/src/worker/prev_cache.hpp"

namespace slotd::apply {

namespace log = platform::log;
using platform::Context;
using platform::Expected;

Expected<void> Pipeline::BroadcastClear(bus::Scheduler& s) {
  auto w = ptl::ClearWrite();
  // Noted before the command is queued, so the note stands even when the broadcast is then refused
  // or fails.
  parts_.prev_cache->NoteBroadcast(s.IP());
  // Waits for the outcome. The admit callback is asked at the bus because an assignment can start
  // after Clear looked.
  auto r = s.SubmitBroadcast(w.address, std::move(w.values), NotDuringAssignment(s.IP()));
  if (!r) return std::unexpected(r.error());
  return {};
}

Expected<void> Pipeline::Clear(const Context& ctx, std::string_view ip) {
  if (parts_.assign->IsRunning(ip))
    return platform::Fail("assign_ids is running on this controller");
  if (auto s = parts_.schedulers->Get(ip)) {
    if (auto r = BroadcastClear(*s); !r)
      log::Error("clear failed", {{"ip", std::string(ip)}, {"error", r.error()}});
  }
  ResetController(ctx, ip);
  return {};
}

void Pipeline::ResetController(const Context& ctx, std::string_view ip) {
  std::vector<int64_t> units;
  {
    // The IDs are copied out and the lock is released before the Redis call, so a slow round trip
    // does not hold up a config writer. An ip the config lacks leaves the list empty, and Redis is
    // not touched.
    std::shared_lock lock(*parts_.cfg_mu);
    for (const auto& c : parts_.cfg->controllers)
      if (c.ip == ip) {
        units = c.AllIDs();
        break;
      }
  }
  if (!units.empty()) store_.ResetController(ctx, ip, units);
}

}  // namespace slotd::apply
