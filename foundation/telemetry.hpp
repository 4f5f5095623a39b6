#pragma once
// Usage counting and the daily usage report. The Collector keeps the
// counters in Redis so they survive restarts (and services sharing a Redis
// database share them); the Reporter is the background task that sends what
// was counted since its last successful report and keeps a small state file.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.hpp"
#include "platform/error.hpp"

namespace platform::redis {
class Client;
}

namespace foundation::telemetry {

using platform::Context;
using platform::Expected;

// CounterLayout says where the counters live in Redis and which usage names
// are read and reported. The service passes it in; services that share a
// Redis database and a layout add to the same counters.
struct CounterLayout {
  // Keys: <prefix>usage (hash name -> count), <prefix>health (hash with the
  // field "modbus_errors"), <prefix>restarts (string counter).
  std::string prefix;
  // The usage names; no other field of the usage hash is read or reported.
  std::vector<std::string> usage_names;

  std::string UsageKey() const { return prefix + "usage"; }
  std::string HealthKey() const { return prefix + "health"; }
  std::string RestartsKey() const { return prefix + "restarts"; }
};

struct Snapshot {
  std::map<std::string, int64_t> usage;  // every usage name of the layout
  int64_t modbus_errors = 0;
  int64_t restarts = 0;
};

// Collector updates and reads the counters of one layout. Without a Redis
// client every operation does nothing and Snapshot reads zeros for every name
// of the layout (none for the default-constructed collector). Counting never
// fails the caller: Redis errors are dropped.
class Collector {
 public:
  Collector() = default;
  Collector(std::shared_ptr<platform::redis::Client> rdb, CounterLayout layout);

  // IncUsage counts one call of a main operation, within the caller's context.
  void IncUsage(const Context& ctx, std::string_view name) const;
  // IncModbusError and IncRestart bound themselves to one second each.
  void IncModbusError() const;
  void IncRestart() const;
  Expected<telemetry::Snapshot> Snapshot(const Context& ctx) const;

  const CounterLayout& Layout() const { return layout_; }

 private:
  std::shared_ptr<platform::redis::Client> rdb_;
  CounterLayout layout_;
};

// Profile describes the installation in a report.
struct Profile {
  bool demo = false;
  int64_t controllers = 0;
  int64_t units = 0;
  std::map<std::string, int64_t> device_types{};
  int64_t webhooks = 0;
  int64_t controllers_online = 0;
};

using TimePoint = std::chrono::system_clock::time_point;

struct ReporterConfig {
  std::string state_path{};                          // required
  std::string base_url{};                            // empty: no reporting
  std::string product{};                             // default: the program's name
  std::string version{};                             // default "3.0"
  std::function<bool()> enabled{};                   // default: always
  std::function<Profile(const Context&)> profile{};  // default: empty profile
  std::shared_ptr<Collector> collector{};            // default: no counts
  std::chrono::milliseconds http_timeout{0};         // default 10 s
  std::chrono::nanoseconds interval{0};              // default 24 h
  std::chrono::nanoseconds initial_delay{0};         // default 3 min
  std::function<TimePoint()> now{};                  // default: system clock
};

// Timestamp with second resolution beyond the range of a nanosecond
// time_point (the state file may hold any RFC 3339 time).
struct Timestamp {
  int64_t sec = 0;  // since the Unix epoch
  uint32_t nsec = 0;
  static Timestamp From(TimePoint t);
};

// State is what the reporter remembers between runs.
struct State {
  std::string install_id;
  std::optional<Timestamp> first_seen;
  std::optional<Timestamp> last_sent;
  std::map<std::string, int64_t> last_usage;
  int64_t last_modbus_errors = 0;
  int64_t last_restarts = 0;
};

// The state file: two-space indent, no trailing newline, members omitted per
// their rules; replaced atomically through "<path>.tmp" (0600).
Expected<std::optional<State>> LoadState(const std::string& path);
Expected<void> SaveState(const std::string& path, const State& s);
std::string EncodeState(const State& s);

// FormatUTC: RFC 3339 in UTC with only the fractional digits needed.
std::string FormatUTC(const Timestamp& t);
std::optional<Timestamp> ParseRFC3339(std::string_view s);

// NewInstallID: a random version 4 UUID from the cryptographic source.
Expected<std::string> NewInstallID();

class Reporter {
 public:
  // New fails with "telemetry: empty state path", "telemetry: read state:
  // %w", "telemetry: parse state: %w" or the errors of creating the first
  // state (the state file exists after the first start, reporting or not).
  static Expected<std::unique_ptr<Reporter>> New(ReporterConfig cfg);

  // Run reports after the initial delay, then every interval, until ctx ends;
  // returns the context's error.
  Expected<void> Run(const Context& ctx);

  std::string InstallID() const;

  // SendBestEffort is one scheduled report: checks, send, log the outcome.
  void SendBestEffort(const Context& ctx);
  // Send builds and posts one report and records it on success.
  Expected<void> Send(const Context& ctx);

 private:
  explicit Reporter(ReporterConfig cfg) : cfg_(std::move(cfg)) {}

  ReporterConfig cfg_;
  TimePoint created_;
  mutable std::mutex mu_;
  State state_;
  std::atomic<bool> logged_no_endpoint_{false};
};

}  // namespace foundation::telemetry
