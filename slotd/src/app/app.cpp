#include "slotd/src/app/app.hpp"

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "foundation/config_source.hpp"
#include "foundation/logger.hpp"
#include "foundation/telemetry.hpp"
#include "platform/context.hpp"
#include "platform/flags.hpp"
#include "platform/log.hpp"
#include "platform/redis.hpp"
#include "platform/signals.hpp"
#include "platform/task_group.hpp"
#include "slotd/src/api/server.hpp"
#include "slotd/src/app/build.hpp"
#include "slotd/src/app/deps.hpp"
#include "slotd/src/app/legacy_keys.hpp"
#include "slotd/src/app/telemetry_profile.hpp"
#include "slotd/src/config/config.hpp"
#include "slotd/src/demo/seed.hpp"
#include "slotd/src/metrics/metrics.hpp"
#include "slotd/src/ptl/pool.hpp"
#include "slotd/src/ptl/startup.hpp"

namespace slotd::app {

namespace log = platform::log;
namespace tel = foundation::telemetry;
using platform::Context;

namespace {

// telemetryStatePath: TELEMETRY_STATE_FILE, else telemetry.json beside a
// local configuration file, else in the working directory.
std::string telemetryStatePath(const config::Config& cfg) {
  if (const char* env = std::getenv("TELEMETRY_STATE_FILE"); env && *env) return env;
  if (!cfg.config_path.empty() && !foundation::config::IsURL(cfg.config_path))
    return (std::filesystem::path(cfg.config_path).parent_path() / "telemetry.json").string();
  return "telemetry.json";
}

std::unique_ptr<tel::Reporter> newReporter(const config::Config& cfg, Deps& deps) {
  tel::ReporterConfig rc;
  rc.state_path = telemetryStatePath(cfg);
  rc.base_url = cfg.telemetry_url;
  rc.version = kVersion;
  rc.enabled = [&deps] { return deps.tel_enabled.load(); };
  rc.profile = [&deps](const Context& ctx) {
    return telemetryProfile(ctx, deps.CfgSnapshot(), deps.rdb.get());
  };
  rc.collector = deps.telemetry;
  auto r = tel::Reporter::New(std::move(rc));
  if (!r) {
    log::Warn("telemetry disabled", {{"error", r.error()}});
    return nullptr;
  }
  return std::move(*r);
}

}  // namespace

int Main(int argc, char** argv) {
  platform::flags::FlagSet fs("slotd");
  auto* host = fs.String("host", "", "API listen host (default: 0.0.0.0)");
  auto* port = fs.Int("port", 0, "API listen port (default: 8000)");
  auto* config_flag = fs.String("config", "", "Path to config file (same as APP_CONFIG)");
  if (auto code = platform::flags::ExitCode(fs.Parse(argc, argv))) return *code;
  foundation::config::ApplyConfigFlag(*config_flag);

  auto loaded = config::Load();
  if (!loaded) {
    log::Error("failed to load config", {{"error", loaded.error()}});
    return 1;
  }
  config::Config& cfg = *loaded;
  foundation::config::ApplyHostPortFlags(*host, *port, cfg.api_host, cfg.api_port);

  foundation::logger::Settings ls;
  ls.log_level = cfg.log_level;
  ls.log_file = cfg.log_file;
  ls.log_max_size_mb = cfg.log_max_size_mb;
  ls.log_max_files = cfg.log_max_files;
  foundation::logger::SetupLogger(ls);

  const auto& m = metrics::Get();
  log::Info("starting slotd", {{"controllers", int64_t(cfg.controllers.size())},
                               {"demo", cfg.demo},
                               {"api", cfg.api_host + ":" + std::to_string(cfg.api_port)}});

  Context root = Context::WithCancel(Context::Background());
  const platform::SignalScope signals(root);

  const std::string redis_url = cfg.redis_url;
  auto built = Build(std::move(cfg));
  if (!built) {
    log::Error("invalid redis url", {{"url", redis_url}, {"error", built.error()}});
    return 1;
  }
  std::unique_ptr<Deps> deps = std::move(*built);
  if (auto r = deps->rdb->Ping(root); !r) {
    log::Error("redis connection failed", {{"error", r.error()}});
    return 1;
  }
  log::Info("redis connected", {{"url", redis_url}});

  deps->telemetry->IncRestart();
  std::unique_ptr<tel::Reporter> reporter = newReporter(deps->cfg, *deps);
  const config::Config& live = deps->cfg;
  if (live.demo) demo::InitDemoState(root, *deps->rdb, live.controllers);

  m.ptl_controllers_total.Set(double(live.controllers.size()));

  if (live.clean_ptl_on_startup && !live.demo) {
    std::vector<std::string> ips;
    for (const auto& c : live.controllers) ips.push_back(c.ip);
    ptl::ClearOnStartup(*deps->pool, ips);
  }
  if (live.clean_ptl_on_startup) cleanLegacyKeys(root, *deps->rdb);

  std::optional<platform::Error> failure;
  {
    platform::TaskGroup group(root);
    GoDeviceLoops(group, *deps);
    group.Go("api", [&deps](const Context& ctx) { return api::Run(ctx, *deps); });
    if (reporter)
      group.Go("telemetry", [&reporter](const Context& ctx) { return reporter->Run(ctx); });
    failure = group.Wait();
  }

  if (failure && !failure->IsCanceled()) {
    log::Error("shutdown with error", {{"error", *failure}});
    return 1;
  }
  log::Info("shutdown complete");
  deps->pool->CloseAll();
  deps->rdb->Close();
  return 0;
}

}  // namespace slotd::app
