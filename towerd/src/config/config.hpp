#pragma once
// towerd's configuration record: every setting with its default, the relay
// board entries with their lighthouses, and the operations that load,
// check and save them.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/access_settings.hpp"
#include "foundation/instance.hpp"
#include "platform/error.hpp"

namespace towerd::config {

using platform::Expected;

struct LighthouseConfig {
  std::string id;
  std::map<std::string, int64_t> colors;  // colour name -> board output
  std::string zone;
  std::vector<std::string> placement_prefixes;
  std::string label;
};

struct RelayConfig {
  std::string relay_ip;
  int64_t relay_port = 0;
  std::string auth_user;
  std::string auth_pass;
  std::vector<LighthouseConfig> lighthouses;
  // False for a board added through the API without credentials while
  // new boards get no default credentials: requests to it then carry none,
  // so the default password never leaves for an address a caller chose.
  bool default_credentials = true;
};

struct Config {
  bool debug = false;
  std::string log_level = "info";
  std::string log_file;
  int64_t log_max_size_mb = 100;
  int64_t log_max_files = 5;
  std::string redis_url = "redis://127.0.0.1:6379";
  bool clean_on_startup = false;
  std::string api_host = "0.0.0.0";
  int64_t api_port = 8010;
  bool telemetry_enabled = true;
  // No endpoint by default: nothing is reported unless an operator sets one.
  std::string telemetry_url;
  // Boards ship with these credentials; operators should set their own.
  std::string relay_auth_user = "admin";
  std::string relay_auth_pass = "gravo";
  int64_t relay_http_timeout = 2;
  int64_t ping_interval = 5;
  int64_t reconcile_interval = 3;
  int64_t apply_timeout = 5;
  std::vector<RelayConfig> relays;
  // Token access to the API ("access"); off when no token is configured.
  foundation::access::Settings access;
  // Standby instances ("instance_lease"): off unless a key is set.
  foundation::LeaseSettings instance_lease;
  // Whether a board added through the API without credentials gets
  // relay_auth_user and relay_auth_pass; unset: only with access control off.
  std::optional<bool> relay_default_credentials_for_new;

  bool DefaultCredentialsForNew() const {
    return relay_default_credentials_for_new.value_or(!access.Enabled());
  }

  // Derived by computeDurations.
  std::chrono::nanoseconds relay_http_timeout_dur{0};
  std::chrono::nanoseconds ping_interval_dur{0};
  std::chrono::nanoseconds reconcile_interval_dur{0};
  std::chrono::nanoseconds apply_timeout_dur{0};

  // The local file the record came from; empty for a URL or no document.
  std::string config_path;

  void computeDurations();
};

// Load: defaults, the document named by APP_CONFIG (none when it is empty),
// the environment, the durations and the relay checks. Errors: "config
// load: %w", "config parse: %w", "config validation: %w".
Expected<Config> Load();

// RelayAddr: the board address, relay_ip joined with a positive relay_port
// unless relay_ip already names a port.
std::string RelayAddr(const RelayConfig& r);

// ValidAddress: a host name, an IPv4 address or a bracketed IPv6 address,
// optionally followed by ":port" (1..65535). Nothing else may reach a URL.
bool ValidAddress(const std::string& addr);

// ValidateRelays checks a relay list: unique lighthouse ids, distinct
// outputs per board (across every entry that names the board), non-negative
// outputs, addresses and ports that can only name a board. Loading and
// POST /config both check through it.
Expected<void> ValidateRelays(const std::vector<RelayConfig>& relays);

// SaveRelays / SaveTelemetry replace one key of the file at path (0600);
// an empty path does nothing.
Expected<void> SaveRelays(const std::string& path, const std::vector<RelayConfig>& relays);
Expected<void> SaveTelemetry(const std::string& path, bool enabled);

}  // namespace towerd::config
