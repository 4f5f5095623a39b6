#include "slotd/src/app/build.hpp"

#include <thread>

#include "foundation/shared_counters.hpp"
#include "foundation/telemetry.hpp"
#include "platform/json.hpp"
#include "platform/redis.hpp"
#include "slotd/src/app/device_wiring.hpp"
#include "slotd/src/app/event_wiring.hpp"
#include "slotd/src/app/manage_wiring.hpp"
#include "slotd/src/app/scenario_wiring.hpp"
#include "slotd/src/ptl/pool.hpp"

namespace slotd::app {

platform::Expected<std::unique_ptr<Deps>> Build(config::Config cfg, Tuning tuning, Shared shared) {
  if (!shared.rdb) {
    auto ropts = platform::redis::ParseURL(cfg.redis_url);
    if (!ropts) return std::unexpected(ropts.error());
    shared.rdb = std::make_shared<platform::redis::Client>(*ropts);
  }
  if (!shared.collector)
    shared.collector = std::make_shared<foundation::telemetry::Collector>(
        shared.rdb, foundation::telemetry::SharedCounters());
  auto deps = std::make_unique<Deps>();
  deps->cfg = std::move(cfg);
  deps->tuning = tuning;
  deps->tel_enabled.store(deps->cfg.telemetry_enabled);
  deps->rdb = std::move(shared.rdb);
  deps->telemetry = std::move(shared.collector);
  deps->pool = std::make_shared<ptl::Pool>(Endpoints(deps->cfg), ModbusTimeout(deps->cfg),
                                           deps->cfg.demo, tuning.idle_timeout);
  for (const auto& c : deps->cfg.controllers) deps->schedulers.Set(c.ip, NewScheduler(*deps, c.ip));
  apply::Parts parts;
  parts.cfg = &deps->cfg;
  parts.cfg_mu = &deps->cfg_mu;
  parts.rdb = deps->rdb.get();
  parts.schedulers = &deps->schedulers;
  parts.assign = &deps->assign;
  parts.prev_cache = &deps->prev_cache;
  parts.count_modbus_error = [telemetry = deps->telemetry] {
    if (telemetry) telemetry->IncModbusError();
  };
  deps->apply = std::make_unique<apply::Pipeline>(std::move(parts));
  BuildEvents(*deps);
  deps->presets = std::make_unique<presets::Store>(deps->rdb);
  deps->engine =
      NewEngine(*deps, shared.webhook ? std::move(shared.webhook) : EngineWebhooks(*deps));
  // Generic webhooks of the poller, the monitors and the press simulation go
  // through the engine, which owns the senders.
  deps->fire = [engine = deps->engine.get()](std::string_view event, std::string_view ip,
                                             const platform::json::Json& data) {
    engine->FireWebhook(std::string(event), std::string(ip), data);
  };
  deps->controllers = NewControllers(*deps);
  deps->outreach = std::make_unique<manage::Outreach>(tuning.outreach);
  return deps;
}

void GoDeviceLoops(platform::TaskGroup& group, Deps& deps) {
  deps.scheduler_loops.Attach(&group);
  for (const auto& s : deps.schedulers.All()) deps.scheduler_loops.Go(s);
}

void GoScenarioLoops(platform::TaskGroup& group, Deps& deps, bool resume_stored) {
  // The engine runs while this instance drives the devices. Each time it
  // starts, the picks stored by the instance before it (this process before
  // a restart, another one before a takeover) go on where they stood; when
  // the instance stops driving, the engine releases its tasks to the next.
  group.Go(
      "scenario engine",
      foundation::WhenActive(deps.instance, [&deps, resume_stored](const platform::Context& ctx) {
        std::jthread resume;
        if (resume_stored) resume = std::jthread([&deps, ctx] { ResumeTasks(ctx, deps); });
        auto r = deps.engine->Run(ctx);
        if (resume.joinable()) resume.join();
        // A task taken up while the engine was stopping goes to the
        // next instance too.
        if (ctx.Done()) deps.engine->Release();
        return r;
      }));
}

}  // namespace slotd::app
