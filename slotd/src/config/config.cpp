/*
 * Builds the settings record from layers and writes it back. Load decodes the document onto the
 * defaults, then applies the access file and the environment, and derives durations and controller
 * defaults last, so a later layer wins over an earlier one. Imported shares the decoding and
 * finishing steps but leaves both outside layers out. Failures come back as values, and a failed
 * load hands over no half-built record.
 */
#include "slotd/src/config/config.hpp"

#include <fmt/format.h>

#include "foundation/access_config.hpp"
#include "foundation/config_decode.hpp"
#include "foundation/config_save.hpp"
#include "foundation/config_source.hpp"
#include "slotd/src/config/config_json.hpp"

namespace slotd::config {

namespace fc = foundation::config;

namespace {

// An older key names the log file when the newer one is not set.
void takeLogFile(Config& cfg) {
  // With both keys set, log_file stays as it is. api_log is not cleared, so a later save writes
  // the path under both keys.
  if (cfg.log_file.empty() && !cfg.api_log.empty()) cfg.log_file = cfg.api_log;
}

}  // namespace

std::vector<int64_t> Controller::AllIDs() const {
  // An explicit list hides the range completely, and its order and duplicates are passed on
  // unchanged.
  if (!ids.empty()) return ids;
  std::vector<int64_t> out;
  if (end_id < start_id) return out;
  // Both ends count: 3..5 reserves 5 - 3 + 1 = 3 places. A controller with neither ids nor a range
  // has 0..0 and so yields the single unit 0.
  out.reserve(size_t(end_id - start_id + 1));
  for (int64_t id = start_id; id <= end_id; ++id) out.push_back(id);
  return out;
}

void Config::ComputeDurations() {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // The durations are copies: a changed integer takes effect only when this runs again. 250 ms
  // becomes 250,000,000 ns.
  poll_interval = milliseconds(poll_interval_ms);
  full_poll_interval = milliseconds(full_poll_interval_ms);
  reconcile_interval = seconds(reconcile_interval_sec);
  apply_timeout = seconds(apply_timeout_sec);
  modbus_timeout = seconds(modbus_timeout_sec);
  broadcast_delay = milliseconds(broadcast_delay_ms);
  monitor_interval = seconds(monitor_interval_sec);
  health_scan_interval = seconds(health_scan_interval_sec);
}

void ApplyEnvOverrides(Config& cfg) {
  fc::OverrideString("REDIS_URL", cfg.redis_url);
  fc::OverrideString("API_HOST", cfg.api_host);
  fc::OverrideInt("API_PORT", cfg.api_port);
  fc::OverrideTrue("DEBUG", cfg.debug);
  fc::OverrideTrue("DRIFT_FIX_DISABLED", cfg.drift_fix_disabled);
  fc::OverrideString("LOG_LEVEL", cfg.log_level);
  fc::OverrideNonEmptyBool("PTL_ACTIVE_FIRST", cfg.active_first_polling);
  fc::OverrideFalse("TELEMETRY", cfg.telemetry_enabled);
  fc::OverrideString("TELEMETRY_URL", cfg.telemetry_url);
}

Expected<Config> Load() {
  Config cfg;
  fc::LoadOptions opts;
  opts.default_source = kDefaultConfigPath;
  opts.missing_file_is_default = true;
  auto doc = fc::ReadDocument(opts);
  if (!doc) return std::unexpected(doc.error());
  if (doc->present) {
    auto parsed = platform::json::Parse(doc->bytes);
    if (!parsed) return platform::Wrap("config parse", parsed.error());
    if (auto r = DecodeConfig(*parsed, cfg); !r) return platform::Wrap("config parse", r.error());
    cfg.config_path = doc->config_path;
  }
  takeLogFile(cfg);
  // Works on access after decoding has filled it. access_document is not passed, so a save still
  // writes what the document held.
  if (auto r = foundation::access::ApplyAccessFile(cfg.access); !r)
    return std::unexpected(r.error());
  ApplyEnvOverrides(cfg);
  cfg.ComputeDurations();
  FinishControllers(cfg.controllers);
  if (auto r = CheckUnitIDs(cfg.controllers); !r) return platform::Wrap("config parse", r.error());
  return cfg;
}

Expected<void> CheckUnitIDs(const std::vector<Controller>& controllers) {
  for (const auto& c : controllers) {
    // A range is checked at its ends so that a huge one is not expanded.
    std::vector<int64_t> ids = c.ids;
    // Both ends in range means everything between is too: 1..300 is tested as {1, 300} and fails
    // on 300. A reversed range leaves the list empty and passes.
    if (ids.empty() && c.end_id >= c.start_id) ids = {c.start_id, c.end_id};
    // Unit 0 is kept: files written before this check name it for a
    // controller without units, and no route writes to it.
    for (int64_t id : ids)
      if (id < 0 || id > kMaxUnitID)
        return platform::Fail(fmt::format("controller {}: PTL id {} вне допустимого диапазона 1-{}",
                                          c.ip, id, kMaxUnitID));
  }
  return {};
}

Expected<void> SaveConfig(const std::string& path, const Config& cfg) {
  if (path.empty()) return {};
  // Every setting the service loads, so that nothing an operator set (the
  // telemetry opt-out above all) is lost by a save and a restart.
  std::vector<std::pair<std::string, Json>> m;
  const Json doc = ToJson(cfg);
  for (auto it = doc.begin(); it != doc.end(); ++it) m.emplace_back(it.key(), *it);
  // ToJson leaves an empty list out, so it is added here and the saved keys include webhooks even
  // when there are none.
  if (cfg.webhooks.empty()) m.emplace_back("webhooks", Json::array());
  return fc::SaveDocument(path, m);
}

Expected<Config> Imported(const Json& doc) {
  Config cfg;
  // The decoding error is returned as it is, without the "config parse" prefix that Load adds.
  if (auto r = DecodeConfig(doc, cfg); !r) return std::unexpected(r.error());
  takeLogFile(cfg);
  cfg.ComputeDurations();
  FinishControllers(cfg.controllers);
  return cfg;
}

Expected<void> SaveControllers(const std::string& path,
                               const std::vector<Controller>& controllers) {
  return fc::SaveKey(path, "controllers", ToJson(controllers));
}

}  // namespace slotd::config
