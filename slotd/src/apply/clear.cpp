#include "slotd/src/apply/clear.hpp"

#include "platform/log.hpp"
#include "platform/redis.hpp"
#include "slotd/src/app/deps.hpp"
#include "slotd/src/apply/apply.hpp"
#include "slotd/src/bus/scheduler.hpp"
#include "slotd/src/config/config.hpp"
#include "slotd/src/ptl/keys.hpp"
#include "slotd/src/ptl/records.hpp"
#include "slotd/src/ptl/registers.hpp"

namespace slotd::apply {

namespace log = platform::log;
using platform::Context;
using platform::Expected;

Expected<void> broadcastClear(Deps& deps, bus::Scheduler& s) {
  auto w = ptl::ClearWrite();
  deps.prev_cache.NoteBroadcast(s.IP());
  auto r = s.SubmitBroadcast(w.address, std::move(w.values), NotDuringAssignment(deps, s.IP()));
  if (!r) return std::unexpected(r.error());
  return {};
}

Expected<void> clearController(const Context& ctx, Deps& deps, std::string_view ip) {
  if (deps.assign.IsRunning(ip)) return platform::Fail("assign_ids is running on this controller");
  bool demo = false;
  {
    std::shared_lock lock(deps.cfg_mu);
    demo = deps.cfg.demo;
  }
  if (!demo) {
    if (auto s = deps.schedulers.Get(ip)) {
      if (auto r = broadcastClear(deps, *s); !r)
        log::Error("clear failed", {{"ip", std::string(ip)}, {"error", r.error()}});
    }
  }
  resetControllerState(ctx, *deps.rdb, deps.CfgSnapshot(), ip);
  return {};
}

void resetControllerState(const Context& ctx, platform::redis::Client& rdb,
                          const config::Config& cfg, std::string_view ip) {
  const config::Controller* ctl = nullptr;
  for (const auto& c : cfg.controllers)
    if (c.ip == ip) {
      ctl = &c;
      break;
    }
  if (!ctl) return;
  auto p = rdb.NewPipeline();
  for (int64_t unit : ctl->AllIDs()) {
    p.Add({"SET", keys::Actual(ip, unit), ptl::ToJsonText(ptl::InactiveState(ip, unit))});
    p.Add({"DEL", keys::SoftPress(ip, unit)});
  }
  if (p.Size() > 0) (void)p.Exec(ctx);
}

}  // namespace slotd::apply
