#pragma once
// The part of a configuration record that every service shares: logging,
// Redis, the API listener and telemetry. A service's record names these
// settings the same way (debug, log_level, log_file, log_max_size_mb,
// log_max_files, redis_url, api_host, api_port, telemetry_enabled,
// telemetry_url, config_path); these helpers decode, overlay and load them
// once for every record. Include from source files only (pulls in the JSON
// library).

#include <string>
#include <utility>

#include "foundation/config_decode.hpp"
#include "foundation/config_save.hpp"
#include "foundation/config_source.hpp"

namespace foundation::config {

// AddServiceSettings adds the shared settings to a record's field table.
template <typename Rec>
FieldTable<Rec>& AddServiceSettings(FieldTable<Rec>& t) {
  return t.Bool("debug", &Rec::debug)
      .String("log_level", &Rec::log_level)
      .String("log_file", &Rec::log_file)
      .Int("log_max_size_mb", &Rec::log_max_size_mb)
      .Int("log_max_files", &Rec::log_max_files)
      .String("redis_url", &Rec::redis_url)
      .String("api_host", &Rec::api_host)
      .Int("api_port", &Rec::api_port)
      .Bool("telemetry_enabled", &Rec::telemetry_enabled)
      .String("telemetry_url", &Rec::telemetry_url);
}

// ApplyServiceEnv overlays the shared environment variables (see
// ApplyCommonEnv) on a record.
template <typename Rec>
void ApplyServiceEnv(Rec& r) {
  ApplyCommonEnv({r.redis_url, r.api_host, r.api_port, r.debug, r.log_level, r.telemetry_enabled,
                  r.telemetry_url});
}

// LoadRecord starts from the record's defaults, decodes the document that
// APP_CONFIG (or the default source) names over them, remembers the local
// file it came from and overlays the environment. What follows (durations,
// checks) is the service's. Errors: "config load: %w", "config parse: %w".
template <typename Rec>
Expected<Rec> LoadRecord(const FieldTable<Rec>& table, const LoadOptions& opts = {}) {
  Rec rec;
  auto doc = ReadDocument(opts);
  if (!doc) return std::unexpected(doc.error());
  if (doc->present) {
    if (auto r = ParseAndDecode(doc->bytes, table, rec); !r) return std::unexpected(r.error());
    rec.config_path = doc->config_path;
  }
  ApplyServiceEnv(rec);
  return rec;
}

// SaveTelemetryFlag replaces only "telemetry_enabled" in the file at path;
// an empty path does nothing.
inline Expected<void> SaveTelemetryFlag(const std::string& path, bool enabled,
                                        const SaveOptions& opts = {}) {
  return SaveKey(path, "telemetry_enabled", nlohmann::ordered_json(enabled), opts);
}

}  // namespace foundation::config
