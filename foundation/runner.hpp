#pragma once
// The start and stop every service shares: command line, configuration,
// logging, the root context, Redis, the usage counters and the telemetry
// reporter, one task group for the long-lived tasks and the orderly stop.
// A service describes itself in a Service (names, its configuration loader,
// its start line, its objects and tasks) and calls Run from main:
//
//   int main(int argc, char** argv) { return foundation::runner::Run(Describe(), argc, argv); }
//
// Run, step by step (each step's log line is part of the interface):
//  1. flags -host, -port, -config, -new-token plus the service's own; a bad
//     command line exits 2, -h exits 0; -new-token NAME ROLE prints a token
//     and exits; -config becomes APP_CONFIG unless that is set;
//  2. load: on error "failed to load config" (error) and exit 1; then a
//     non-empty -host and a non-zero -port replace the record's values;
//  3. the logger (standard output, plus the rotating file when configured);
//  4. the service's start line;
//  5. the root context, cancelled by SIGINT or SIGTERM;
//  6. Redis: "invalid redis url" or "redis connection failed" exit 1, else
//     "redis connected";
//  7. the usage collector on Redis with the service's layout; one restart is
//     counted;
//  8. prepare: objects the reporter's profile will read;
//  9. the reporter (its state file beside the configuration file, or as
//     TELEMETRY_STATE_FILE says); on error "telemetry disabled" (warn) and
//     the service runs without it;
// 10. build: the service's objects and its long-lived tasks in the group;
//     the reporter runs as the group's last task;
// 11. wait for the group: a failed task logs "shutdown with error" and exits
//     1 at once; otherwise "shutdown complete", close_devices, the Redis
//     client is closed, signals are released, the log file closed when the
//     service asks for it, exit 0.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/instance.hpp"
#include "foundation/logger.hpp"
#include "foundation/telemetry.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"

namespace platform {
class TaskGroup;
namespace flags {
class FlagSet;
}
namespace redis {
class Client;
}
}  // namespace platform

namespace foundation::runner {

using platform::Context;
using platform::Expected;

// Settings points at the members of the service's configuration record that
// the runner reads; host and port are also written (command-line flags). The
// record stays the service's, wherever it keeps it; every pointer must be set
// and stay valid until Run returns.
struct Settings {
  std::string* api_host = nullptr;
  int64_t* api_port = nullptr;
  const std::string* log_level = nullptr;
  const std::string* log_file = nullptr;
  const int64_t* log_max_size_mb = nullptr;
  const int64_t* log_max_files = nullptr;
  const std::string* redis_url = nullptr;
  const std::string* telemetry_url = nullptr;
  // The local file the record came from; empty for a URL or no document.
  const std::string* config_path = nullptr;
  // The "instance_lease" setting: off when its key is empty.
  const LeaseSettings* instance_lease = nullptr;
};

// SettingsOf points at the members of a record that names them the way the
// services do (api_host, api_port, log_level, ..., config_path).
template <typename Config>
Settings SettingsOf(Config& c) {
  return Settings{&c.api_host,        &c.api_port,      &c.log_level, &c.log_file,
                  &c.log_max_size_mb, &c.log_max_files, &c.redis_url, &c.telemetry_url,
                  &c.config_path,     &c.instance_lease};
}

// LoadInto makes a service's load step: it runs load, keeps the record in
// `into` (which must outlive the runner) and points the runner at its
// settings.
template <typename Config, typename LoadFn>
std::function<Expected<Settings>()> LoadInto(Config& into, LoadFn load) {
  return [&into, load]() -> Expected<Settings> {
    auto cfg = load();
    if (!cfg) return std::unexpected(cfg.error());
    into = std::move(*cfg);
    return SettingsOf(into);
  };
}

// ListenAddress: host and port joined as "%s:%d", as start lines show it.
std::string ListenAddress(const Settings& s);

// Env is what the runner has made by the time the service builds: the root
// context (cancelled by the signals), the Redis client, the collector and
// the instance (always active unless a lease is configured; its lease runs
// as a task of the group, and its fence is installed for the whole run).
struct Env {
  Context root;
  std::shared_ptr<platform::redis::Client> rdb;
  std::shared_ptr<telemetry::Collector> collector;
  std::shared_ptr<Instance> instance;
};

struct Service {
  // The program's name: the flag set's and the one reported by telemetry.
  std::string name;
  // The product version reported by telemetry.
  std::string version = "3.0";

  // Help texts of the common flags.
  std::string host_help = "API listen host (default: 0.0.0.0)";
  std::string port_help = "API listen port (default: 8000)";
  std::string config_help = "Path to config file (same as APP_CONFIG)";
  // Optional: defines the service's own flags; their values are read after
  // parsing through the pointers the flag set hands out.
  std::function<void(platform::flags::FlagSet&)> add_flags;

  // Loads the configuration into the service's own record (APP_CONFIG is
  // already set from -config) and points at its common settings.
  std::function<Expected<Settings>()> load;
  // The rotating log file's behaviour, and whether the runner closes the file
  // as the very last step of a clean stop.
  logger::RotatingWriter::Options log_file_options;
  bool close_log_file = false;
  // Logs the start line ("starting <name>" with the service's attributes).
  std::function<void()> announce;

  // Telemetry: where the counters live (the services pass SharedCounters()),
  // the run-time switch read before every report (usually an atomic flag the
  // service sets from its record's telemetry_enabled in load and its API
  // changes; default: always on) and the installation's profile, called only
  // from the reporter's task, after build (default: an empty profile).
  telemetry::CounterLayout counters;
  std::function<bool()> telemetry_enabled;
  std::function<telemetry::Profile(const Context&)> profile;

  // Optional: builds what must exist before the reporter (objects its profile
  // reads, error hooks bound to the collector).
  std::function<Expected<void>(Env&)> prepare;
  // Builds the service's objects and starts its long-lived tasks in the
  // group; an error ends the run like a failed task.
  std::function<Expected<void>(Env&, platform::TaskGroup&)> build;
  // Optional: after "shutdown complete", before the Redis client closes
  // (device connections, running demos).
  std::function<void()> close_devices;
};

// Run runs the service and returns the process exit status: 0 after a clean
// stop (or -h), 1 when start-up or a task fails, 2 for a bad command line.
int Run(const Service& svc, int argc, char** argv);

// StatePath: TELEMETRY_STATE_FILE when set, else "telemetry.json" beside a
// local configuration file, else in the working directory.
std::string StatePath(const std::string& config_path);

}  // namespace foundation::runner
