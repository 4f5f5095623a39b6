#pragma once
// Where a service's configuration document comes from and how the
// environment and the command line overlay it. The record itself belongs to
// each service; this file only knows sources, variables and flags.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace foundation::config {

using platform::Expected;

// IsURL: a source longer than 7 characters that begins with "http://" or
// "https://". Everything else, "http://" itself included, is a local path.
bool IsURL(std::string_view source);

struct SourceOptions {
  // Bytes of a fetched body that are kept (the rest is ignored); 0: all.
  size_t url_body_limit = 0;
  // Overall limit for fetching a URL: connection, headers and body.
  std::chrono::milliseconds url_timeout{std::chrono::seconds(5)};
};

// ReadSource reads a whole local file or fetches a URL with one GET
// (redirects followed, up to 10). The status of the answer is not examined:
// whatever body arrives is returned.
Expected<std::string> ReadSource(const std::string& source, const SourceOptions& opts = {});

struct LoadOptions {
  // Source used when APP_CONFIG is empty; empty: no document is read.
  std::string default_source;
  // A local file that does not exist means "no document" instead of an
  // error (slotd).
  bool missing_file_is_default = false;
  SourceOptions source;
};

struct Document {
  bool present = false;
  std::string bytes;
  // The local path the bytes came from; empty for a URL or no document.
  std::string config_path;
};

// ReadDocument resolves the source from APP_CONFIG (or the default) and reads
// it. Failures read "config load: <cause>".
Expected<Document> ReadDocument(const LoadOptions& opts);

// ConfigFlag: a non-empty -config flag becomes APP_CONFIG unless APP_CONFIG is
// already set to something non-empty, so the environment wins.
void ApplyConfigFlag(const std::string& flag_value);

// ParseDecimal accepts an optional sign and decimal digits that fit in 64
// bits, nothing else (no blanks, no base prefixes).
std::optional<int64_t> ParseDecimal(std::string_view s);

// The overrides below read one variable each; comparisons are exact and
// case-sensitive.
// Non-empty value replaces the field.
void OverrideString(const char* var, std::string& field);
// A valid decimal integer replaces the field; anything else is ignored.
void OverrideInt(const char* var, int64_t& field);
// Exactly "true" or "1" sets the field to true; nothing sets it to false.
void OverrideTrue(const char* var, bool& field);
// Exactly "0" or "false" sets the field to false; nothing sets it to true.
void OverrideFalse(const char* var, bool& field);
// Non-empty: "0" or "false" sets false, any other value sets true.
void OverrideNonEmptyBool(const char* var, bool& field);

// The settings every service has, by reference into its own record.
struct CommonFields {
  std::string& redis_url;
  std::string& api_host;
  int64_t& api_port;
  bool& debug;
  std::string& log_level;
  bool& telemetry_enabled;
  std::string& telemetry_url;
};

// ApplyCommonEnv applies REDIS_URL, API_HOST, API_PORT, DEBUG, LOG_LEVEL,
// TELEMETRY and TELEMETRY_URL in that order.
void ApplyCommonEnv(const CommonFields& f);

// ApplyHostPortFlags: a non-empty host and a non-zero port beat the document
// and the environment.
void ApplyHostPortFlags(const std::string& host, int64_t port, std::string& api_host,
                        int64_t& api_port);

}  // namespace foundation::config
