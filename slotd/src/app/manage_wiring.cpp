/*
 * Connects run-time controller changes to the rest of the service through pointers into Deps and a
 * few callbacks.
 */
#include "slotd/src/app/manage_wiring.hpp"

#include "slotd/src/app/deps.hpp"
#include "slotd/src/app/device_wiring.hpp"
#include "slotd/src/demo/seed.hpp"

namespace slotd::app {

std::unique_ptr<manage::Controllers> NewControllers(Deps& deps) {
  manage::ControllerParts p;
  p.cfg = &deps.cfg;
  p.cfg_mu = &deps.cfg_mu;
  p.save_mu = &deps.save_mu;
  p.rdb = deps.rdb.get();
  p.pool = deps.pool.get();
  p.readings = &deps.prev_cache;
  p.start_bus = [&deps](const std::string& ip) {
    // Registers the scheduler before its loop starts; stop_bus likewise removes it from the table
    // before cancelling the loop.
    auto s = NewScheduler(deps, ip);
    deps.schedulers.Set(ip, s);
    deps.scheduler_loops.Go(s);
  };
  p.stop_bus = [&deps](const std::string& ip) {
    deps.schedulers.Erase(ip);
    deps.scheduler_loops.Stop(ip);
  };
  // The engine pointer is read now, not at call time, so the engine must already exist; Build
  // makes it first.
  p.end_tasks = [engine = deps.engine.get()](
                    const std::string& ip, const std::optional<std::vector<int64_t>>& units,
                    const std::string& reason) { engine->EndTasksOn(ip, units, reason); };
  p.seed_demo = [rdb = deps.rdb](const platform::Context& ctx, const config::Controller& c) {
    demo::InitDemoState(ctx, *rdb, {c});
  };
  return std::make_unique<manage::Controllers>(std::move(p));
}

}  // namespace slotd::app
