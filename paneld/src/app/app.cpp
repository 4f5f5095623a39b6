#include "paneld/src/app/app.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "foundation/desired_state.hpp"
#include "foundation/runner.hpp"
#include "foundation/shared_counters.hpp"
#include "paneld/src/api/server.hpp"
#include "paneld/src/app/deps.hpp"
#include "paneld/src/display/state.hpp"
#include "paneld/src/metrics/metrics.hpp"
#include "paneld/src/worker/monitor.hpp"
#include "paneld/src/worker/reconciler.hpp"
#include "platform/log.hpp"
#include "platform/redis.hpp"
#include "platform/task_group.hpp"

namespace paneld::app {

namespace log = platform::log;
namespace runner = foundation::runner;
using platform::Context;
using platform::Expected;

namespace {

// How long a clearing of every display may take in all.
constexpr std::chrono::seconds kClearDeadline{30};

foundation::telemetry::Profile telemetryProfile(const Context& ctx, Deps& deps) {
  foundation::telemetry::Profile p;
  auto list = deps.mgr->List();
  p.controllers = p.units = int64_t(list.size());
  if (!list.empty()) p.device_types["display"] = int64_t(list.size());
  std::vector<std::string> ks;
  for (const auto& d : list) ks.push_back(display::keys::Status(d.ip));
  if (!ks.empty())
    if (auto r = deps.rdb->MGet(ctx, ks))
      for (const auto& v : *r)
        if (v)
          if (auto st = display::DecodeStatus(*v); st && st->online) ++p.controllers_online;
  return p;
}

// What a clearing of every display logs per display.
struct ClearMessages {
  const char* done;
  const char* failed;
};
constexpr ClearMessages kStartupClear{"display cleared on startup",
                                      "clean display on startup failed"};
constexpr ClearMessages kDemoEndClear{"display cleared at demo end",
                                      "clear display at demo end failed"};

// clearDisplays blanks every display, each on its own worker, and waits for
// all of them at once: a dead display delays the caller by one connection
// time-out, not one per display.
void clearDisplays(Deps& deps, const ClearMessages& msg) {
  struct Waiting {
    std::mutex mu;
    std::condition_variable cv;
    size_t left = 0;
  };
  auto w = std::make_shared<Waiting>();
  const auto deadline = platform::Clock::now() + kClearDeadline;
  for (const auto& d : deps.mgr->List()) {
    const std::string ip = d.ip;
    auto done = [w, ip, msg, mgr = deps.mgr.get()](platform::Expected<void> r) {
      if (!r) {
        mgr->Failed();
        log::Warn(msg.failed, {{"ip", ip}, {"error", r.error()}});
      } else {
        log::Info(msg.done, {{"ip", ip}});
      }
      std::lock_guard lock(w->mu);
      --w->left;
      w->cv.notify_all();
    };
    {
      std::lock_guard lock(w->mu);
      ++w->left;
    }
    auto posted = deps.mgr->Devices().Run(
        Context::Background(), ip, deadline,
        [](foundation::device::Connection& c) { return display::ClearDisplay(display::AsConn(c)); },
        done);
    if (!posted) done(std::unexpected(posted.error()));
  }
  std::unique_lock lock(w->mu);
  w->cv.wait_until(lock, deadline, [&] { return w->left == 0; });
}

}  // namespace

int Main(int argc, char** argv) {
  // The record as loaded (with the -host and -port flags applied); the
  // runner reads its common settings from here, the service's objects work
  // on their own copy in Deps.
  config::Config loaded;
  std::unique_ptr<Deps> deps;

  runner::Service svc;
  svc.name = "paneld";
  svc.version = kVersion;
  svc.load = runner::LoadInto(loaded, config::Load);
  svc.announce = [&] {
    log::Info("starting paneld",
              {{"displays", int64_t(loaded.displays.size())},
               {"api", loaded.api_host + ":" + std::to_string(loaded.api_port)}});
  };
  svc.counters = foundation::telemetry::SharedCounters();
  svc.telemetry_enabled = [&] { return deps && deps->tel_enabled.load(); };
  svc.profile = [&](const Context& ctx) { return telemetryProfile(ctx, *deps); };
  svc.prepare = [&](runner::Env& env) -> Expected<void> {
    deps = std::make_unique<Deps>();
    deps->cfg = loaded;
    deps->rdb = env.rdb;
    deps->collector = env.collector;
    deps->tel_enabled.store(loaded.telemetry_enabled);
    metrics::Get();
    deps->mgr = std::make_unique<display::Manager>(loaded.displays);
    if (env.collector) deps->mgr->SetOnError([c = env.collector] { c->IncModbusError(); });
    deps->auto_clear = std::make_unique<worker::AutoClear>(env.rdb);
    deps->hub = std::make_unique<hub::Hub>(env.rdb, *deps->mgr);
    deps->scanner = std::make_unique<scanner::Scanner>();
    deps->demo = std::make_unique<demo::Engine>(*deps->mgr, *env.rdb);
    return {};
  };
  svc.build = [&](runner::Env& env, platform::TaskGroup& group) -> Expected<void> {
    Deps& d = *deps;
    d.instance = env.instance;
    if (env.instance->Leased()) {
      // Another instance may be driving the displays and keeping their
      // keys: only a lone instance starts from a clean slate.
      if (d.cfg.clean_displays_on_startup)
        log::Warn(
            "clean_displays_on_startup skipped: instances share the displays (instance_lease)");
    } else {
      if (d.cfg.clean_displays_on_startup) clearDisplays(d, kStartupClear);
      // Stale keys go before the API takes its first request.
      if (d.cfg.clean_displays_on_startup)
        foundation::desired::CleanKeys(env.root, *d.rdb,
                                       {"display:*:desired", "display:*:applied", "display:*:gen"});
      worker::CleanStatusKeys(env.root, *d.rdb);
    }
    // An instance that stops being active ends its demo, whose steps it
    // may no longer store.
    d.instance->OnActive([&d](bool active) {
      if (!active)
        if (auto id = d.demo->Running(); !id.empty()) (void)d.demo->StopDemo(id);
    });
    using foundation::WhenActive;
    group.Go("api", [&d](const Context& ctx) { return api::Run(ctx, d); });
    group.Go("reconciler", WhenActive(d.instance, [&d](const Context& ctx) {
               return worker::RunReconciler(ctx, {.interval = d.cfg.reconcile_interval}, *d.rdb,
                                            *d.mgr, *d.auto_clear);
             }));
    group.Go("monitor", WhenActive(d.instance, [&d](const Context& ctx) {
               return worker::RunMonitor(
                   ctx,
                   {.interval = d.cfg.ping_interval, .slow_threshold_sec = d.cfg.ping_threshold},
                   *d.rdb, *d.mgr);
             }));
    group.Go("hub", [&d](const Context& ctx) { return d.hub->Run(ctx); });
    return {};
  };
  svc.close_devices = [&] {
    if (!deps) return;
    // A demo ends with every display off. The reconciler has stopped by
    // now, so the displays are blanked here, before their connections
    // close; the stored off state is recorded as applied at the next start.
    if (deps->demo->Stop()) clearDisplays(*deps, kDemoEndClear);
    deps->mgr->CloseAll();
  };
  return runner::Run(svc, argc, argv);
}

}  // namespace paneld::app
