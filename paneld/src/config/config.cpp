#include "paneld/src/config/config.hpp"

#include "foundation/config_decode.hpp"
#include "foundation/config_save.hpp"
#include "foundation/config_source.hpp"
#include "platform/log.hpp"

namespace paneld::config {

namespace fc = foundation::config;
using platform::json::Json;

namespace {

const fc::FieldTable<Display>& DisplayTable() {
  static const auto* t = [] {
    auto* t = new fc::FieldTable<Display>();
    t->String("display_ip", &Display::ip).Int("display_port", &Display::port);
    return t;
  }();
  return *t;
}

Expected<Display> DecodeDisplay(const Json& v) { return DisplayTable().DecodeValue(v); }

const fc::FieldTable<Config>& ConfigTable() {
  static const auto* t = [] {
    auto* t = new fc::FieldTable<Config>();
    t->Bool("debug", &Config::debug)
        .String("log_level", &Config::log_level)
        .String("log_file", &Config::log_file)
        .Int("log_max_size_mb", &Config::log_max_size_mb)
        .Int("log_max_files", &Config::log_max_files)
        .String("redis_url", &Config::redis_url)
        .Bool("clean_displays_on_startup", &Config::clean_displays_on_startup)
        .String("api_host", &Config::api_host)
        .Int("api_port", &Config::api_port)
        .List("displays", &Config::displays, DecodeDisplay)
        .Int("displays_ping_timeout", &Config::ping_timeout_sec)
        .Custom("displays_ping_threshold",
                [](Config& c, const Json& v) -> Expected<void> {
                  auto d = fc::DecodeNumber(v);
                  if (!d) return std::unexpected(d.error());
                  c.ping_threshold = *d;
                  return {};
                })
        .Int("displays_ping_interval", &Config::ping_interval_sec)
        .Int("apply_timeout", &Config::apply_timeout_sec)
        .Int("reconcile_interval", &Config::reconcile_interval_sec)
        .Bool("telemetry_enabled", &Config::telemetry_enabled)
        .String("telemetry_url", &Config::telemetry_url);
    return t;
  }();
  return *t;
}

// positive keeps a positive setting and replaces anything else by its
// default, with a warning naming the key.
int64_t positive(const char* key, int64_t& value, int64_t def) {
  if (value <= 0) {
    platform::log::Warn("invalid interval, using default",
                        {{"key", key}, {"value", value}, {"default", def}});
    value = def;
  }
  return value;
}

}  // namespace

void Config::ComputeDurations() {
  using std::chrono::seconds;
  ping_timeout = seconds(positive("displays_ping_timeout", ping_timeout_sec, 1));
  ping_interval = seconds(positive("displays_ping_interval", ping_interval_sec, 2));
  apply_timeout = seconds(positive("apply_timeout", apply_timeout_sec, 10));
  reconcile_interval = seconds(positive("reconcile_interval", reconcile_interval_sec, 5));
}

void ApplyEnvOverrides(Config& cfg) {
  fc::ApplyCommonEnv({cfg.redis_url, cfg.api_host, cfg.api_port, cfg.debug, cfg.log_level,
                      cfg.telemetry_enabled, cfg.telemetry_url});
}

void FinishDisplays(std::vector<Display>& displays) {
  for (auto& d : displays)
    if (d.port == 0) d.port = kDefaultModbusPort;
}

Expected<Config> Parse(std::string_view bytes) {
  Config cfg;
  if (auto r = fc::ParseAndDecode(bytes, ConfigTable(), cfg); !r) return std::unexpected(r.error());
  return cfg;
}

Expected<Config> Load() {
  Config cfg;
  auto doc = fc::ReadDocument(fc::LoadOptions{});
  if (!doc) return std::unexpected(doc.error());
  if (doc->present) {
    auto parsed = Parse(doc->bytes);
    if (!parsed) return std::unexpected(parsed.error());
    cfg = std::move(*parsed);
    cfg.config_path = doc->config_path;
  }
  ApplyEnvOverrides(cfg);
  cfg.ComputeDurations();
  FinishDisplays(cfg.displays);
  return cfg;
}

namespace {
const fc::SaveOptions& saveOptions() {
  static const fc::SaveOptions o{.owner_only = false, .write_error_context = "write config"};
  return o;
}
}  // namespace

Expected<void> SaveDisplays(const std::string& path, const std::vector<Display>& displays) {
  Json a = Json::array();
  for (const auto& d : displays) {
    Json j = Json::object();
    j["display_ip"] = d.ip;
    j["display_port"] = d.port;
    a.push_back(std::move(j));
  }
  return fc::SaveKey(path, "displays", a, saveOptions());
}

Expected<void> SaveTelemetry(const std::string& path, bool enabled) {
  return fc::SaveKey(path, "telemetry_enabled", Json(enabled), saveOptions());
}

}  // namespace paneld::config
