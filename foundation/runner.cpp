/*
 * Takes a service from its command line to its exit status in two stages. Run settles flags,
 * configuration and the logger, then Serve connects Redis, fills an Env and passes it to the
 * service's prepare and build hooks. The first error from those hooks or from the task group is
 * kept in one optional, which skips the remaining stages and decides the exit status. Scope order
 * matters in Serve, since tasks and the fence refer to objects it owns.
 */
#include "foundation/runner.hpp"

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>

#include "foundation/access_command.hpp"
#include "foundation/config_source.hpp"
#include "foundation/url_mask.hpp"
#include "platform/flags.hpp"
#include "platform/log.hpp"
#include "platform/redis.hpp"
#include "platform/signals.hpp"
#include "platform/task_group.hpp"

namespace foundation::runner {

namespace log = platform::log;
namespace tel = foundation::telemetry;

namespace {

// Guarded turns an exception escaping a service's hook into an error, so a
// start-up failure ends the run through the same stop as a failed task.
template <typename Fn>
Expected<void> Guarded(const char* what, Fn&& fn) {
  try {
    // An error the hook returns passes through unchanged; only a thrown one gets the prefix, as in
    // "build: " followed by the exception's text.
    return fn();
  } catch (const std::exception& e) {
    return platform::Fail(std::string(what) + ": " + e.what());
  }
}

// Returns null when the reporter cannot be made; Serve then starts no telemetry task.
std::unique_ptr<tel::Reporter> NewReporter(const Service& svc, const Settings& s,
                                           std::shared_ptr<tel::Collector> collector) {
  tel::ReporterConfig rc;
  rc.state_path = StatePath(*s.config_path);
  rc.base_url = *s.telemetry_url;
  rc.product = svc.name;
  rc.version = svc.version;
  rc.enabled = svc.telemetry_enabled;
  rc.profile = svc.profile;
  rc.collector = std::move(collector);
  auto r = tel::Reporter::New(std::move(rc));
  if (!r) {
    log::Warn("telemetry disabled", {{"error", r.error()}});
    return nullptr;
  }
  return std::move(*r);
}

// Serve runs steps 5 to 11 of Run once the logger is set up.
int Serve(const Service& svc, const Settings& s) {
  Env env{Context::WithCancel(Context::Background()), nullptr, nullptr, nullptr};
  const platform::SignalScope signals(env.root);

  auto ropts = platform::redis::ParseURL(*s.redis_url);
  if (!ropts) {
    // The URL can carry a password, so it is masked wherever it is logged.
    log::Error("invalid redis url",
               {{"url", config::MaskURLPassword(*s.redis_url)}, {"error", ropts.error()}});
    return 1;
  }
  env.rdb = std::make_shared<platform::redis::Client>(*ropts);
  // The ping makes an unreachable server end the run here, before the service's hooks build on the
  // client.
  if (auto r = env.rdb->Ping(env.root); !r) {
    log::Error("redis connection failed", {{"error", r.error()}});
    return 1;
  }
  log::Info("redis connected", {{"url", config::MaskURLPassword(*s.redis_url)}});

  if (s.instance_lease && s.instance_lease->Enabled()) {
    env.instance =
        std::make_shared<Instance>(*env.rdb, *s.instance_lease, *s.api_host, *s.api_port);
    log::Info("instance lease", {{"key", s.instance_lease->key},
                                 {"ttl_ms", s.instance_lease->ttl_ms},
                                 {"address", env.instance->Address()}});
  } else {
    env.instance = std::make_shared<Instance>();
  }
  InstallFence(env.instance.get());
  // Removes the fence on every later return. Being declared after env, it is destroyed first, so
  // the raw pointer is withdrawn before env lets go of the instance.
  struct Uninstall {
    ~Uninstall() { InstallFence(nullptr); }
  } uninstall;

  env.collector = std::make_shared<tel::Collector>(env.rdb, svc.counters);
  env.collector->IncRestart();

  // Once set, the stages below are skipped and control falls to the exit check.
  std::optional<platform::Error> failure;
  if (svc.prepare) {
    if (auto r = Guarded("prepare", [&] { return svc.prepare(env); }); !r) failure = r.error();
  }
  // Declared outside the block that holds the group because the telemetry task captures it by
  // reference and must not outlive it.
  std::unique_ptr<tel::Reporter> reporter;
  if (!failure) reporter = NewReporter(svc, s, env.collector);

  if (!failure) {
    platform::TaskGroup group(env.root);
    auto built = Guarded("build", [&] { return svc.build(env, group); });
    // The lease runs once the service has set up what hears its changes.
    if (built && env.instance->Leased())
      group.Go("instance lease",
               [instance = env.instance](const Context& ctx) { return instance->Run(ctx); });
    if (!built) {
      // Tasks already started stop with the group; the build's error is the
      // one that ended the run.
      env.root.Cancel();
      (void)group.Wait();
      failure = built.error();
    } else {
      if (reporter)
        group.Go("telemetry", [&reporter](const Context& ctx) { return reporter->Run(ctx); });
      // Blocks here for the service's working life, until the group's tasks have ended.
      failure = group.Wait();
    }
  }

  // A cancellation is how a signal ends the run, so it counts as a clean stop and still reaches
  // the closing steps.
  if (failure && !failure->IsCanceled()) {
    log::Error("shutdown with error", {{"error", *failure}});
    return 1;
  }
  log::Info("shutdown complete");
  if (svc.close_devices) svc.close_devices();
  env.rdb->Close();
  return 0;
}

}  // namespace

std::string ListenAddress(const Settings& s) {
  return *s.api_host + ":" + std::to_string(*s.api_port);
}

std::string StatePath(const std::string& config_path) {
  // A variable that is set but empty counts as unset.
  if (const char* env = std::getenv("TELEMETRY_STATE_FILE"); env && *env) return env;
  // For example, /etc/app/config.json gives /etc/app/telemetry.json, while a bare config.json has
  // an empty parent and gives telemetry.json in the working directory. A URL has no local
  // directory to use and falls through to the same default.
  if (!config_path.empty() && !config::IsURL(config_path))
    return (std::filesystem::path(config_path).parent_path() / "telemetry.json").string();
  return "telemetry.json";
}

int Run(const Service& svc, int argc, char** argv) {
  platform::flags::FlagSet fs(svc.name);
  auto* host = fs.String("host", "", svc.host_help);
  auto* port = fs.Int("port", 0, svc.port_help);
  auto* config_flag = fs.String("config", "", svc.config_help);
  auto* new_token = fs.String("new-token", "", access::kNewTokenHelp);
  // The service's flags must be defined before Parse, or it would not know them.
  if (svc.add_flags) svc.add_flags(fs);
  if (auto code = platform::flags::ExitCode(fs.Parse(argc, argv))) return *code;
  // Answered before the configuration is loaded, so a token can be printed without one. The flag's
  // value is the name and the single remaining argument the role; with none or several left, an
  // empty role is passed.
  if (fs.IsSet("new-token")) {
    const auto& rest = fs.Args();
    return access::PrintNewToken(argv[0], *new_token, rest.size() == 1 ? rest[0] : "");
  }
  // Must come before load, which reads APP_CONFIG.
  config::ApplyConfigFlag(*config_flag);

  auto loaded = svc.load();
  if (!loaded) {
    log::Error("failed to load config", {{"error", loaded.error()}});
    return 1;
  }
  // Copies only the pointers, so the host and port flags applied next change the service's own
  // record, and announce and build see the final values.
  const Settings s = *loaded;
  config::ApplyHostPortFlags(*host, *port, *s.api_host, *s.api_port);

  logger::Settings ls;
  ls.log_level = *s.log_level;
  ls.log_file = *s.log_file;
  ls.log_max_size_mb = *s.log_max_size_mb;
  ls.log_max_files = *s.log_max_files;
  ls.writer = svc.log_file_options;
  std::shared_ptr<logger::RotatingWriter> log_file = logger::SetupLogger(ls);

  if (svc.announce) svc.announce();
  int code = Serve(svc, s);
  // Closing waits until Serve has logged its last line; a later write to this file would fail with
  // "log file unavailable".
  if (code == 0 && svc.close_log_file && log_file) (void)log_file->Close();
  return code;
}

}  // namespace foundation::runner
