#include "towerd/src/app/app.hpp"

#include <memory>

#include "foundation/runner.hpp"
#include "foundation/shared_counters.hpp"
#include "platform/log.hpp"
#include "platform/redis.hpp"
#include "platform/task_group.hpp"
#include "platform/ws_hub.hpp"
#include "towerd/src/api/hub.hpp"
#include "towerd/src/api/server.hpp"
#include "towerd/src/app/deps.hpp"
#include "towerd/src/app/startup.hpp"
#include "towerd/src/metrics/metrics.hpp"
#include "towerd/src/worker/boards.hpp"
#include "towerd/src/worker/desired.hpp"
#include "towerd/src/worker/monitor.hpp"
#include "towerd/src/worker/reconciler.hpp"

namespace towerd::app {

namespace log = platform::log;
namespace runner = foundation::runner;
using platform::Context;
using platform::Expected;

namespace {

size_t lighthouseCount(const std::vector<config::RelayConfig>& relays) {
  size_t n = 0;
  for (const auto& r : relays) n += r.lighthouses.size();
  return n;
}

// prepare builds the objects the telemetry profile and the routes read.
void prepare(Deps& d, runner::Env& env) {
  d.rdb = env.rdb;
  d.collector = env.collector;
  d.tel_enabled.store(d.cfg.telemetry_enabled);
  d.reg.Reload(d.cfg.relays, d.cfg.relay_auth_user, d.cfg.relay_auth_pass);
  log::Info("registry loaded", {{"lighthouses", int64_t(lighthouseCount(d.cfg.relays))},
                                {"relays", int64_t(d.cfg.relays.size())}});
  d.relay = std::make_unique<relay::Client>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d.cfg.relay_http_timeout_dur));
  d.relay->SetOnError([c = d.collector] { c->IncModbusError(); });
  d.hub = std::make_shared<platform::http::WsHub>();
  d.env = std::make_unique<worker::Env>(worker::Env{*d.rdb, d.reg, *d.relay, d.keys_mu});
  d.driver = std::make_unique<relay::Driver>(*d.relay);
  d.fleet = std::make_unique<foundation::device::Fleet>(*d.driver);
  d.reconciler = worker::NewReconciler(*d.fleet, *d.env, d.cfg.reconcile_interval_dur);
  // A probe may wait behind one switch request to the same board.
  d.monitor = worker::NewMonitor(*d.fleet, *d.driver, *d.env, d.cfg.ping_interval_dur,
                                 2 * d.cfg.relay_http_timeout_dur + std::chrono::seconds(1));
  d.demo = std::make_unique<demo::Engine>(d.reg, MakeDemoApplyFn(d));
  metrics::Get();
  worker::SetTotals(d.reg);
}

}  // namespace

int Main(int argc, char** argv) {
  Deps deps;

  runner::Service svc;
  svc.name = "towerd";
  svc.version = kVersion;
  svc.host_help = "API listen host";
  svc.port_help = "API listen port";
  svc.config_help = "Path to config file";
  svc.load = runner::LoadInto(deps.cfg, config::Load);
  svc.announce = [&] {
    log::Info("starting towerd",
              {{"version", kVersion},
               {"relays", int64_t(deps.cfg.relays.size())},
               {"api", deps.cfg.api_host + ":" + std::to_string(deps.cfg.api_port)}});
  };
  svc.counters = foundation::telemetry::SharedCounters();
  svc.telemetry_enabled = [&] { return deps.tel_enabled.load(); };
  svc.profile = [&](const Context& ctx) { return TelemetryProfile(ctx, deps); };
  svc.prepare = [&](runner::Env& env) -> Expected<void> {
    prepare(deps, env);
    return {};
  };
  svc.build = [&](runner::Env& env, platform::TaskGroup& group) -> Expected<void> {
    // Start-up cleaning happens before any task runs, so no request can
    // meet half-cleaned keys.
    deps.instance = env.instance;
    if (!env.instance->Leased()) {
      CleanOnStartup(env.root, deps);
    } else if (deps.cfg.clean_on_startup) {
      // Another instance may be driving the boards and keeping their keys:
      // only a lone instance starts from a clean slate.
      log::Warn("clean_on_startup skipped: instances share the boards (instance_lease)");
    }
    worker::SyncBoards(*deps.fleet, deps.reg);
    // An instance that stops being active ends its demos, whose steps it
    // may no longer store.
    deps.instance->OnActive([&deps](bool active) {
      if (!active)
        for (const auto& r : deps.demo->ListRunning()) (void)deps.demo->Stop(r.id);
    });
    using foundation::WhenActive;
    group.Go("reconciler", WhenActive(deps.instance, [&deps](const Context& ctx) {
               return worker::RunReconciler(ctx, *deps.reconciler, *deps.rdb);
             }));
    group.Go("monitor", WhenActive(deps.instance, [&deps](const Context& ctx) {
               return worker::RunMonitor(ctx, *deps.monitor);
             }));
    group.Go("hub", [&deps](const Context& ctx) { return api::RunHub(ctx, deps); });
    group.Go("api", [&deps](const Context& ctx) { return api::Run(ctx, deps); });
    return {};
  };
  // Running demos end and store their final all-off before Redis closes;
  // then the boards' workers stop and are joined.
  svc.close_devices = [&] {
    if (deps.demo) deps.demo->Shutdown();
    if (deps.fleet) deps.fleet->Stop();
  };
  svc.close_log_file = true;
  return runner::Run(svc, argc, argv);
}

}  // namespace towerd::app
