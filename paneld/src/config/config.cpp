/*
 * Turns the JSON configuration into a Config record and writes single keys back. Two field tables
 * tie the keys to members; Load fills a record through the table, then applies the access file,
 * the durations and the display defaults in that order, and stops at the first error. Parse runs
 * the table alone, so its result still has zero durations and unfinished display entries. The save
 * functions go straight to the file and leave a Config in memory untouched.
 */
#include "paneld/src/config/config.hpp"

#include "foundation/access_config.hpp"
#include "foundation/service_config.hpp"
#include "paneld/src/config/address.hpp"
#include "platform/log.hpp"

namespace paneld::config {

namespace fc = foundation::config;
using platform::json::Json;

namespace {

// Built once on first use and never deleted, so the reference stays valid until the process ends,
// even for code that runs during static destruction. A display entry without a port arrives with
// the member's default 0, which FinishDisplays later fills.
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
    fc::AddServiceSettings(*t)
        .Bool("clean_displays_on_startup", &Config::clean_displays_on_startup)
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
        .Custom("access", [](Config& c,
                             const Json& v) { return foundation::access::DecodeInto(c.access, v); })
        .Custom("instance_lease", [](Config& c, const Json& v) {
          return foundation::instance_settings::DecodeInto(c.instance_lease, v);
        });
    return t;
  }();
  return *t;
}

// The longest interval or time-out taken as given. Beyond it a count of
// seconds would overflow the nanosecond durations (10,000,000,000 s turns
// negative and the ticker spins), and no deployment waits longer anyway.
constexpr int64_t kMaxSeconds = 24 * 60 * 60;

// bounded keeps a setting in 1..kMaxSeconds: anything not positive is
// replaced by its default, anything longer by a day, each with a warning
// naming the key.
int64_t bounded(const char* key, int64_t& value, int64_t def) {
  // The value is corrected in place, so the seconds member and the duration made from it agree: a
  // ping_interval_sec of 0 becomes 2, and 100000 becomes 86400.
  if (value <= 0) {
    platform::log::Warn("invalid interval, using default",
                        {{"key", key}, {"value", value}, {"default", def}});
    value = def;
  } else if (value > kMaxSeconds) {
    platform::log::Warn("interval too long, using one day",
                        {{"key", key}, {"value", value}, {"max", kMaxSeconds}});
    value = kMaxSeconds;
  }
  return value;
}

}  // namespace

void Config::ComputeDurations() {
  using std::chrono::seconds;
  ping_timeout = seconds(bounded("displays_ping_timeout", ping_timeout_sec, 1));
  ping_interval = seconds(bounded("displays_ping_interval", ping_interval_sec, 2));
  apply_timeout = seconds(bounded("apply_timeout", apply_timeout_sec, 10));
  reconcile_interval = seconds(bounded("reconcile_interval", reconcile_interval_sec, 5));
}

void FinishDisplays(std::vector<Display>& displays) {
  for (auto& d : displays) {
    d.ip = NormalizeIP(d.ip);
    if (d.port == 0) d.port = kDefaultModbusPort;
  }
}

Expected<Config> Parse(std::string_view bytes) {
  Config cfg;
  if (auto r = fc::ParseAndDecode(bytes, ConfigTable(), cfg); !r) return std::unexpected(r.error());
  return cfg;
}

Expected<Config> Load() {
  auto cfg = fc::LoadRecord(ConfigTable());
  if (!cfg) return cfg;
  if (auto r = foundation::access::ApplyAccessFile(cfg->access); !r)
    return std::unexpected(r.error());
  cfg->ComputeDurations();
  FinishDisplays(cfg->displays);
  return cfg;
}

namespace {
const fc::SaveOptions& saveOptions() {
  static const fc::SaveOptions o{.owner_only = false, .write_error_context = "write config"};
  return o;
}
}  // namespace

Expected<void> SaveDisplays(const std::string& path, const std::vector<Display>& displays) {
  // The whole list is rebuilt from the argument, so an entry left out of it disappears from the
  // file, and a port filled in by FinishDisplays is written out as 502.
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
  return fc::SaveTelemetryFlag(path, enabled, saveOptions());
}

}  // namespace paneld::config
