/*
 * Translates the configuration records to and from JSON. Encoding is written out member by member,
 * with each ToJson calling those of the nested records. Decoding goes through one table per record
 * that binds a key to a field and a value decoder, so a whole document passes from ConfigTable to
 * DecodeController and on to DecodeWebhook. The two directions are independent: a new setting
 * needs an entry in both, or it is saved without being loaded or the reverse. FinishControllers is
 * a separate step to run after decoding.
 */
#include "slotd/src/config/config_json.hpp"

#include "foundation/access_config.hpp"
#include "foundation/service_config.hpp"
#include "foundation/url_mask.hpp"

namespace slotd::config {

namespace fc = foundation::config;

Json ToJson(const WebhookConfig& w) {
  Json j = Json::object();
  j["url"] = w.url;
  // Set before the loop so that a webhook without events is still written with an empty list.
  j["events"] = Json::array();
  for (const auto& e : w.events) j["events"].push_back(e);
  return j;
}

Json ToJson(const std::vector<WebhookConfig>& ws) {
  Json a = Json::array();
  for (const auto& w : ws) a.push_back(ToJson(w));
  return a;
}

Json ToJson(const Controller& c) {
  Json j = Json::object();
  j["ip"] = c.ip;
  j["port"] = c.port;
  // Zero is the default of both ends, so an omitted end loads back as the same value. A range
  // 1..10 writes both keys, while 0..5 writes only end_id.
  if (c.start_id != 0) j["start_id"] = c.start_id;
  if (c.end_id != 0) j["end_id"] = c.end_id;
  if (!c.ids.empty()) j["ids"] = c.ids;
  j["device_type"] = c.device_type;
  if (!c.webhooks.empty()) j["webhooks"] = ToJson(c.webhooks);
  return j;
}

Json ToJson(const std::vector<Controller>& cs) {
  Json a = Json::array();
  for (const auto& c : cs) a.push_back(ToJson(c));
  return a;
}

Json ToJson(const Config& c) {
  Json j = Json::object();
  j["demo"] = c.demo;
  j["debug"] = c.debug;
  j["log_level"] = c.log_level;
  j["log_file"] = c.log_file;
  j["log_max_size_mb"] = c.log_max_size_mb;
  j["log_max_files"] = c.log_max_files;
  j["redis_url"] = c.redis_url;
  j["controllers"] = ToJson(c.controllers);
  j["clean_ptl_on_startup"] = c.clean_ptl_on_startup;
  j["api_host"] = c.api_host;
  j["api_port"] = c.api_port;
  j["poll_interval_ms"] = c.poll_interval_ms;
  j["poll_only_active"] = c.poll_only_active;
  j["active_first_polling"] = c.active_first_polling;
  j["full_poll_interval_ms"] = c.full_poll_interval_ms;
  j["reconcile_interval_sec"] = c.reconcile_interval_sec;
  j["apply_timeout_sec"] = c.apply_timeout_sec;
  j["modbus_timeout_sec"] = c.modbus_timeout_sec;
  j["broadcast_delay_ms"] = c.broadcast_delay_ms;
  j["monitor_interval_sec"] = c.monitor_interval_sec;
  j["task_concurrency"] = c.task_concurrency;
  j["unit_degrade_threshold"] = c.unit_degrade_threshold;
  j["unit_unreachable_threshold"] = c.unit_unreachable_threshold;
  j["health_scan_interval_sec"] = c.health_scan_interval_sec;
  // A reader of this form must take a missing key as an empty list; SaveConfig adds the empty list
  // itself.
  if (!c.webhooks.empty()) j["webhooks"] = ToJson(c.webhooks);
  j["drift_fix_disabled"] = c.drift_fix_disabled;
  j["telemetry_enabled"] = c.telemetry_enabled;
  j["telemetry_url"] = c.telemetry_url;
  j["api_log"] = c.api_log;
  j["db_path"] = c.db_path;
  // Taken from access_document, not access, so settings that came from an access file do not end
  // up in the saved document. The second test keeps metrics_need_token from being lost when it is
  // the only thing set.
  if (c.access_document.Enabled() || c.access_document.metrics_need_token)
    j["access"] = foundation::access::ToJson(c.access_document);
  if (c.instance_lease.Enabled())
    j["instance_lease"] = foundation::instance_settings::ToJson(c.instance_lease);
  return j;
}

Json PublicJson(const Config& c) {
  Json j = ToJson(c);
  // Both changes are made on the finished JSON, not on the record. SaveConfig uses ToJson directly
  // and therefore still writes the real password and the access member.
  j["redis_url"] = fc::MaskURLPassword(c.redis_url);
  j.erase("access");
  return j;
}

namespace {

// Str and Int are element decoders for List: Str reads the event names of a webhook, Int the unit
// IDs of a controller.
Expected<std::string> Str(const Json& v) { return fc::DecodeString(v); }
Expected<int64_t> Int(const Json& v) { return fc::DecodeInt(v); }

const fc::FieldTable<WebhookConfig>& WebhookTable() {
  // Built once, on first use; initialization of a local static is thread-safe. The table is never
  // deleted, so it remains usable while other static objects are destroyed at exit. The other two
  // tables follow the same pattern.
  static const auto* t = [] {
    auto* t = new fc::FieldTable<WebhookConfig>();
    t->String("url", &WebhookConfig::url).List("events", &WebhookConfig::events, Str);
    return t;
  }();
  return *t;
}

const fc::FieldTable<Controller>& ControllerTable() {
  static const auto* t = [] {
    auto* t = new fc::FieldTable<Controller>();
    t->String("ip", &Controller::ip)
        .Int("port", &Controller::port)
        .Int("start_id", &Controller::start_id)
        .Int("end_id", &Controller::end_id)
        .List("ids", &Controller::ids, Int)
        .String("device_type", &Controller::device_type)
        .List("webhooks", &Controller::webhooks, DecodeWebhook);
    return t;
  }();
  return *t;
}

const fc::FieldTable<Config>& ConfigTable() {
  static const auto* t = [] {
    auto* t = new fc::FieldTable<Config>();
    // Keys that ToJson writes but the chain below does not list, such as log_level and redis_url,
    // are left to this call.
    fc::AddServiceSettings(*t)
        .Bool("demo", &Config::demo)
        .List("controllers", &Config::controllers, DecodeController)
        .Bool("clean_ptl_on_startup", &Config::clean_ptl_on_startup)
        .Int("poll_interval_ms", &Config::poll_interval_ms)
        .Bool("poll_only_active", &Config::poll_only_active)
        .Bool("active_first_polling", &Config::active_first_polling)
        .Int("full_poll_interval_ms", &Config::full_poll_interval_ms)
        .Int("reconcile_interval_sec", &Config::reconcile_interval_sec)
        .Int("apply_timeout_sec", &Config::apply_timeout_sec)
        .Int("modbus_timeout_sec", &Config::modbus_timeout_sec)
        .Int("broadcast_delay_ms", &Config::broadcast_delay_ms)
        .Int("monitor_interval_sec", &Config::monitor_interval_sec)
        .String("task_concurrency", &Config::task_concurrency)
        .Int("unit_degrade_threshold", &Config::unit_degrade_threshold)
        .Int("unit_unreachable_threshold", &Config::unit_unreachable_threshold)
        .Int("health_scan_interval_sec", &Config::health_scan_interval_sec)
        .List("webhooks", &Config::webhooks, DecodeWebhook)
        .Bool("drift_fix_disabled", &Config::drift_fix_disabled)
        .String("api_log", &Config::api_log)
        .String("db_path", &Config::db_path)
        .Custom("access",
                [](Config& c, const Json& v) -> Expected<void> {
                  if (auto r = foundation::access::DecodeInto(c.access_document, v); !r) return r;
                  // The copy makes both records equal until Load applies the access file to access
                  // alone. A decoding error returns before this line and leaves access untouched.
                  c.access = c.access_document;
                  return {};
                })
        .Custom("instance_lease", [](Config& c, const Json& v) {
          return foundation::instance_settings::DecodeInto(c.instance_lease, v);
        });
    return t;
  }();
  return *t;
}

}  // namespace

Expected<WebhookConfig> DecodeWebhook(const Json& v) { return WebhookTable().DecodeValue(v); }

// Absent members keep the defaults of a new Controller, so port may still be 0 and device_type
// empty until FinishControllers has run.
Expected<Controller> DecodeController(const Json& v) { return ControllerTable().DecodeValue(v); }

Expected<void> DecodeConfig(const Json& v, Config& cfg) { return ConfigTable().Decode(v, cfg); }

void FinishControllers(std::vector<Controller>& cs) {
  for (auto& c : cs) {
    // A port of 0 is replaced whether it was written or absent, while 1502 stays. Running this
    // again changes nothing. ToJson writes port and device_type unconditionally, so the filled-in
    // values appear in saved files.
    if (c.port == 0) c.port = kDefaultModbusPort;
    if (c.device_type.empty()) c.device_type = kDefaultDeviceType;
  }
}

}  // namespace slotd::config
