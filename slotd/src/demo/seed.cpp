/*
 * Fills Redis with a healthy starting state, one controller at a time, so that readers find status
 * and unit records without a device being asked. Each controller's commands are gathered in one
 * pipeline and run before the next controller begins.
 */
#include "slotd/src/demo/seed.hpp"

#include <chrono>
#include <ctime>

#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/redis.hpp"
#include "platform/timefmt.hpp"
#include "slotd/src/config/config.hpp"
#include "slotd/src/ptl/keys.hpp"
#include "slotd/src/ptl/records.hpp"

namespace slotd::demo {

namespace {

// Local time as RFC 3339 with the zone offset.
std::string LocalTimestamp() {
  return platform::timefmt::NowRFC3339(platform::timefmt::Zone::kLocal,
                                       platform::timefmt::Fraction::kNone);
}

}  // namespace

void InitDemoState(const platform::Context& ctx, platform::redis::Client& rdb,
                   const std::vector<config::Controller>& controllers) {
  // Read once, so all controllers carry the same last_seen.
  const std::string now = LocalTimestamp();
  for (const auto& c : controllers) {
    platform::json::Json status = platform::json::Json::object();
    status["last_seen"] = now;
    status["online"] = true;
    // Ten units make 1 + 2 * 10 = 21 commands in one batch.
    auto p = rdb.NewPipeline();
    p.Add({"SET", keys::Status(c.ip), platform::json::Dump(status)});
    const auto ids = c.AllIDs();
    for (int64_t unit : ids) {
      p.Add({"SET", keys::Actual(c.ip, unit), ptl::ToJsonText(ptl::InactiveState(c.ip, unit))});
      // A leftover record could show the unit as failing beside its new state.
      p.Add({"DEL", keys::Health(c.ip, unit)});
    }
    (void)p.Exec(ctx);
    platform::log::Info("demo state initialized",
                        {{"ip", c.ip}, {"units", static_cast<int64_t>(ids.size())}});
  }
}

}  // namespace slotd::demo
