#pragma once
// slotd's configuration record: every setting with its default, the
// controller entries and the operations that load, finish and save it.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/access_settings.hpp"
#include "foundation/instance.hpp"
#include "platform/error.hpp"
#include "platform/json_fwd.hpp"
#include "platform/modbus_client.hpp"

namespace slotd::config {

using platform::Expected;

// Where slotd looks when neither APP_CONFIG nor -config names a source.
inline constexpr const char* kDefaultConfigPath = "/etc/slotd/config.json";
inline constexpr const char* kDefaultDeviceType = "2Sub_4Count";
inline constexpr int64_t kDefaultModbusPort = 502;

struct WebhookConfig {
  std::string url;
  std::vector<std::string> events;
};

// One Modbus TCP gateway and the unit IDs behind it.
struct Controller {
  std::string ip;
  int64_t port = 0;
  int64_t start_id = 0;
  int64_t end_id = 0;
  std::vector<int64_t> ids;
  std::string device_type;
  std::vector<WebhookConfig> webhooks;

  // AllIDs: the explicit IDs when there are any, otherwise start_id..end_id
  // inclusive (empty when end_id < start_id).
  std::vector<int64_t> AllIDs() const;
};

struct Config {
  bool demo = false;
  bool debug = false;
  std::string log_level = "info";
  std::string log_file;
  int64_t log_max_size_mb = 100;
  int64_t log_max_files = 5;
  std::string redis_url = "redis://127.0.0.1:6379";
  std::vector<Controller> controllers;
  bool clean_ptl_on_startup = false;
  std::string api_host = "0.0.0.0";
  int64_t api_port = 8000;
  int64_t poll_interval_ms = 250;
  bool poll_only_active = true;
  bool active_first_polling = true;
  int64_t full_poll_interval_ms = 1000;
  int64_t reconcile_interval_sec = 5;
  int64_t apply_timeout_sec = 10;
  int64_t modbus_timeout_sec = 2;
  int64_t broadcast_delay_ms = 1000;
  int64_t monitor_interval_sec = 5;
  std::string task_concurrency = "parallel";
  int64_t unit_degrade_threshold = 5;
  int64_t unit_unreachable_threshold = 30;
  int64_t health_scan_interval_sec = 0;
  std::vector<WebhookConfig> webhooks;
  bool drift_fix_disabled = false;

  // Derived by ComputeDurations; never read from or written to JSON.
  std::chrono::nanoseconds poll_interval{0};
  std::chrono::nanoseconds full_poll_interval{0};
  std::chrono::nanoseconds reconcile_interval{0};
  std::chrono::nanoseconds apply_timeout{0};
  std::chrono::nanoseconds modbus_timeout{0};
  std::chrono::nanoseconds broadcast_delay{0};
  std::chrono::nanoseconds monitor_interval{0};
  std::chrono::nanoseconds health_scan_interval{0};

  bool telemetry_enabled = true;
  // No endpoint by default: nothing is reported unless an operator sets one.
  std::string telemetry_url;
  std::string api_log;
  std::string db_path;

  // Token access to the API: what is in force (the "access" member, or the
  // file ACCESS_FILE names, which wins), and the member as the document held
  // it, which is what a save writes back.
  foundation::access::Settings access;
  foundation::access::Settings access_document;
  // Standby instances ("instance_lease"): off unless a key is set.
  foundation::LeaseSettings instance_lease;

  // The local file the record was read from; empty for a URL source or a
  // missing file, and then every save is skipped.
  std::string config_path;

  // ComputeDurations derives the durations by plain multiplication: zero
  // stays zero, negative stays negative.
  void ComputeDurations();
};

// Load builds the record: defaults, the document named by APP_CONFIG (or
// /etc/slotd/config.json, where a missing file means defaults), log_file from
// api_log, the environment, the durations and the controller defaults.
// Errors: "config load: %w", "config parse: %w".
Expected<Config> Load();

// Unit IDs are Modbus unit identifiers: 1..247. 0 addresses every unit at
// once and 248..255 are reserved, so no request can reach such a unit.
inline constexpr int64_t kMaxUnitID = platform::modbus::kMaxUnit;
inline bool ValidUnitID(int64_t id) { return id >= 1 && id <= kMaxUnitID; }
// CheckUnitIDs refuses a controller list naming a unit that no request can
// reach (negative, or above 247): "controller %s: PTL id %d вне допустимого
// диапазона 1-247". Unit 0 passes, as stored files may name it.
Expected<void> CheckUnitIDs(const std::vector<Controller>& controllers);

// ApplyEnvOverrides overlays REDIS_URL, API_HOST, API_PORT, DEBUG,
// DRIFT_FIX_DISABLED, LOG_LEVEL, PTL_ACTIVE_FIRST, TELEMETRY, TELEMETRY_URL.
void ApplyEnvOverrides(Config& cfg);

// Imported: the record a whole document gives, decoded onto the defaults as
// loading decodes a file (log_file from api_log, the controller defaults, the
// durations); the environment is not applied, since the record is saved as it
// is.
Expected<Config> Imported(const platform::json::Json& doc);

// SaveConfig writes the whole document (every setting with a JSON key) to path;
// SaveControllers replaces the "controllers" key of the existing file and
// keeps every other key. Both do nothing for an empty path.
Expected<void> SaveConfig(const std::string& path, const Config& cfg);
Expected<void> SaveControllers(const std::string& path, const std::vector<Controller>& controllers);

}  // namespace slotd::config
