/*
 * Resolves a configuration document from a local file or a URL, then lets environment variables
 * and flags overwrite fields the caller owns. ReadDocument takes its source from APP_CONFIG, so
 * ApplyConfigFlag matters only when it runs first. The overrides write through references and
 * remember nothing, so precedence is purely call order: decode the document, apply the
 * environment, then call ApplyHostPortFlags last.
 */
#include "foundation/config_source.hpp"

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "foundation/file_util.hpp"
#include "platform/context.hpp"
#include "platform/http_client.hpp"

namespace foundation::config {

namespace {

// Building a std::string from a null pointer is undefined, hence the test. Unset and empty
// variables look the same to callers.
std::string Env(const char* var) {
  const char* v = std::getenv(var);
  return v ? std::string(v) : std::string();
}

Expected<std::string> Fetch(const std::string& url, const SourceOptions& opts) {
  platform::http::ClientRequest req;
  req.method = "GET";
  req.url = url;
  req.timeout = opts.url_timeout;
  // A configuration server that moves the document (http to https, a new
  // path) is followed, within the same overall limit.
  req.max_redirects = 10;
  if (opts.url_body_limit > 0) req.max_body = opts.url_body_limit;
  auto res = platform::http::Do(platform::Context::Background(), req);
  if (!res) return std::unexpected(res.error());
  return std::move(res->body);
}

}  // namespace

bool IsURL(std::string_view source) {
  return source.size() > 7 && (source.starts_with("http://") || source.starts_with("https://"));
}

Expected<std::string> ReadSource(const std::string& source, const SourceOptions& opts) {
  if (IsURL(source)) return Fetch(source, opts);
  return ReadWholeFile(source);
}

Expected<Document> ReadDocument(const LoadOptions& opts) {
  Document doc;
  std::string source = Env("APP_CONFIG");
  if (source.empty()) source = opts.default_source;
  if (source.empty()) return doc;
  auto bytes = ReadSource(source, opts.source);
  if (!bytes) {
    // Only a missing local file turns into an absent document; other read errors, and every URL
    // failure, are still reported.
    if (opts.missing_file_is_default && !IsURL(source) &&
        bytes.error().Is(platform::ErrorKind::kNotFound))
      return doc;
    return platform::Wrap("config load", bytes.error());
  }
  doc.present = true;
  doc.bytes = std::move(*bytes);
  // For a URL the path stays empty, which SaveKey and SaveDocument accept as a no-op.
  if (!IsURL(source)) doc.config_path = source;
  return doc;
}

void ApplyConfigFlag(const std::string& flag_value) {
  if (flag_value.empty()) return;
  if (!Env("APP_CONFIG").empty()) return;
  ::setenv("APP_CONFIG", flag_value.c_str(), 1);
}

std::optional<int64_t> ParseDecimal(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so that the minimum value fits.
  int64_t v = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // Division truncates toward zero, giving the lowest v for which v * 10 - d still fits. At v =
    // -922337203685477580 the digit 8 lands exactly on the minimum, while 9 is refused.
    if (v < (kMin + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!neg) {
    // The minimum has no positive counterpart: 9223372036854775808 is accepted only with a minus
    // sign.
    if (v == kMin) return std::nullopt;
    v = -v;
  }
  return v;
}

void OverrideString(const char* var, std::string& field) {
  std::string v = Env(var);
  if (!v.empty()) field = std::move(v);
}

void OverrideInt(const char* var, int64_t& field) {
  std::string v = Env(var);
  if (v.empty()) return;
  if (auto n = ParseDecimal(v)) field = *n;
}

void OverrideTrue(const char* var, bool& field) {
  std::string v = Env(var);
  if (v == "true" || v == "1") field = true;
}

void OverrideFalse(const char* var, bool& field) {
  std::string v = Env(var);
  if (v == "0" || v == "false") field = false;
}

void OverrideNonEmptyBool(const char* var, bool& field) {
  std::string v = Env(var);
  if (v.empty()) return;
  // Matching is exact, so "no" and "FALSE" both give true.
  field = !(v == "0" || v == "false");
}

void ApplyCommonEnv(const CommonFields& f) {
  OverrideString("REDIS_URL", f.redis_url);
  OverrideString("API_HOST", f.api_host);
  OverrideInt("API_PORT", f.api_port);
  OverrideTrue("DEBUG", f.debug);
  OverrideString("LOG_LEVEL", f.log_level);
  OverrideFalse("TELEMETRY", f.telemetry_enabled);
  OverrideString("TELEMETRY_URL", f.telemetry_url);
}

void ApplyHostPortFlags(const std::string& host, int64_t port, std::string& api_host,
                        int64_t& api_port) {
  if (!host.empty()) api_host = host;
  // Zero stands for a flag that was not given, so a flag cannot set port 0.
  if (port != 0) api_port = port;
}

}  // namespace foundation::config
