#include "slotd/src/app/app.hpp"

#include <memory>

#include "foundation/runner.hpp"
#include "foundation/shared_counters.hpp"
#include "platform/log.hpp"
#include "platform/task_group.hpp"
#include "slotd/src/api/server.hpp"
#include "slotd/src/app/build.hpp"
#include "slotd/src/app/deps.hpp"
#include "slotd/src/app/event_wiring.hpp"
#include "slotd/src/app/legacy_keys.hpp"
#include "slotd/src/app/scenario_wiring.hpp"
#include "slotd/src/app/telemetry_profile.hpp"
#include "slotd/src/config/config.hpp"
#include "slotd/src/demo/seed.hpp"
#include "slotd/src/metrics/metrics.hpp"
#include "slotd/src/ptl/pool.hpp"
#include "slotd/src/ptl/startup.hpp"

namespace slotd::app {

namespace log = platform::log;
namespace runner = foundation::runner;
using platform::Context;
using platform::Expected;

namespace {

// startDevices does what precedes the service's tasks: demo state, the
// controller count, start-up cleaning of the units and of old keys.
void startDevices(const Context& root, Deps& deps) {
  const config::Config& cfg = deps.cfg;
  if (cfg.demo) demo::InitDemoState(root, *deps.rdb, cfg.controllers);
  metrics::Get().ptl_controllers_total.Set(double(cfg.controllers.size()));
  if (!cfg.clean_ptl_on_startup) return;
  if (deps.instance && deps.instance->Leased()) {
    // Another instance may be driving the units and keeping their keys:
    // only a lone instance starts from a clean slate.
    log::Warn("clean_ptl_on_startup skipped: instances share the units (instance_lease)");
    return;
  }
  if (!cfg.demo) {
    std::vector<std::string> ips;
    for (const auto& c : cfg.controllers) ips.push_back(c.ip);
    ptl::ClearOnStartup(*deps.pool, ips);
  }
  cleanLegacyKeys(root, *deps.rdb);
}

}  // namespace

int Main(int argc, char** argv) {
  // The record as loaded (with the -host and -port flags applied); the
  // runner reads its common settings from here until it returns, the
  // service's objects work on their own copy in Deps.
  config::Config loaded;
  std::unique_ptr<Deps> deps;

  runner::Service svc;
  svc.name = "slotd";
  svc.version = kVersion;
  svc.load = runner::LoadInto(loaded, config::Load);
  svc.announce = [&] {
    log::Info("starting slotd", {{"controllers", int64_t(loaded.controllers.size())},
                                 {"demo", loaded.demo},
                                 {"api", loaded.api_host + ":" + std::to_string(loaded.api_port)}});
  };
  svc.counters = foundation::telemetry::SharedCounters();
  svc.telemetry_enabled = [&] { return deps && deps->tel_enabled.load(); };
  svc.profile = [&](const Context& ctx) {
    return telemetryProfile(ctx, deps->CfgSnapshot(), deps->rdb.get());
  };
  svc.prepare = [&](runner::Env& env) -> Expected<void> {
    auto built = Build(loaded, {}, {env.rdb, env.collector, {}});
    if (!built) return std::unexpected(built.error());
    deps = std::move(*built);
    return {};
  };
  svc.build = [&](runner::Env& env, platform::TaskGroup& group) -> Expected<void> {
    deps->instance = env.instance;
    startDevices(env.root, *deps);
    GoDeviceLoops(group, *deps);
    GoEventLoops(group, *deps);
    GoScenarioLoops(group, *deps, /*resume_stored=*/true);
    group.Go("api", [&deps](const Context& ctx) { return api::Run(ctx, *deps); });
    return {};
  };
  svc.close_devices = [&] {
    if (deps) deps->pool->CloseAll();
  };
  return runner::Run(svc, argc, argv);
}

}  // namespace slotd::app
