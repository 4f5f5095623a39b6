#pragma once
// paneld's configuration record: every setting with its default, the display
// entries, loading and the one-key saves.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/access_settings.hpp"
#include "foundation/instance.hpp"
#include "platform/error.hpp"

namespace paneld::config {

using platform::Expected;

inline constexpr int64_t kDefaultModbusPort = 502;

// One display: its address is its key everywhere (registry, pool, Redis).
struct Display {
  std::string ip;
  int64_t port = 0;
};

struct Config {
  bool debug = false;
  std::string log_level = "info";
  std::string log_file;
  int64_t log_max_size_mb = 100;
  int64_t log_max_files = 5;
  std::string redis_url = "redis://127.0.0.1:6379";
  bool clean_displays_on_startup = false;
  std::string api_host = "0.0.0.0";
  int64_t api_port = 8000;
  std::vector<Display> displays;
  int64_t ping_timeout_sec = 1;
  double ping_threshold = 0.3;
  int64_t ping_interval_sec = 2;
  int64_t apply_timeout_sec = 10;
  int64_t reconcile_interval_sec = 5;
  bool telemetry_enabled = true;
  // No endpoint by default: nothing is reported unless an operator sets one.
  std::string telemetry_url;
  // Token access to the API ("access"); off when no token is configured.
  foundation::access::Settings access;
  // Standby instances ("instance_lease"): off unless a key is set.
  foundation::LeaseSettings instance_lease;

  // Derived by ComputeDurations; never read from or written to JSON.
  std::chrono::nanoseconds ping_timeout{0};
  std::chrono::nanoseconds ping_interval{0};
  std::chrono::nanoseconds apply_timeout{0};
  std::chrono::nanoseconds reconcile_interval{0};

  // The local file the record was read from; empty for a URL source or no
  // source, and then every save is skipped.
  std::string config_path;

  // ComputeDurations turns the second counts into durations. A zero or
  // negative interval or time-out would make a ticker spin or a request
  // give up at once, so such a value is replaced by its default and logged
  // ("invalid interval, using default"); one longer than a day is cut to a
  // day ("interval too long, using one day").
  void ComputeDurations();
};

// Load builds the record: defaults, the document named by APP_CONFIG (none:
// defaults), the environment, the durations, port 502 for display entries
// without one. Errors: "config load: %w", "config parse: %w".
Expected<Config> Load();

// Parse decodes a document over the defaults (no environment, no durations).
Expected<Config> Parse(std::string_view bytes);

// FinishDisplays normalises the addresses (NormalizeIP) and gives entries
// without a port (0) port 502.
void FinishDisplays(std::vector<Display>& displays);

// SaveDisplays replaces only the "displays" key of the file; SaveTelemetry
// only "telemetry_enabled". Both do nothing for an empty path. Write errors
// read "write config: %w".
Expected<void> SaveDisplays(const std::string& path, const std::vector<Display>& displays);
Expected<void> SaveTelemetry(const std::string& path, bool enabled);

}  // namespace paneld::config
