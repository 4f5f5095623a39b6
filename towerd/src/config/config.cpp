/*
 * Builds the validated settings record and writes single keys back to its file. Load decodes the
 * document through a static field table, applies the access file, derives the durations and then
 * checks the result. ValidateRelays leans on RelayAddr, ValidAddress and boardKey in turn, so an
 * address is checked in the joined form that is used later, and two spellings of one board count
 * as the same board.
 */
#include "towerd/src/config/config.hpp"

#include <fmt/format.h>

#include <cctype>
#include <set>

#include "foundation/access_config.hpp"
#include "foundation/service_config.hpp"
#include "towerd/src/config/config_json.hpp"

namespace towerd::config {

namespace fc = foundation::config;

namespace {

// 4 MiB, or 4194304 bytes; it limits the body when the document is fetched from a URL.
constexpr size_t kURLBodyLimit = 4 * 1024 * 1024;

// The file holds board passwords: owner only, even when it was more open.
fc::SaveOptions saveOptions() {
  fc::SaveOptions o;
  o.owner_only = true;
  return o;
}

const fc::FieldTable<Config>& table() {
  // Built once on first use, which C++ makes thread-safe for a local static, and never deleted, so
  // code running during process exit can still use it.
  static const auto* t = [] {
    auto* t = new fc::FieldTable<Config>();
    fc::AddServiceSettings(*t)
        .Bool("clean_on_startup", &Config::clean_on_startup)
        .String("relay_auth_user", &Config::relay_auth_user)
        .String("relay_auth_pass", &Config::relay_auth_pass)
        .Int("relay_http_timeout", &Config::relay_http_timeout)
        .Int("ping_interval", &Config::ping_interval)
        .Int("reconcile_interval", &Config::reconcile_interval)
        .Int("apply_timeout", &Config::apply_timeout)
        .Custom("access", [](Config& c,
                             const Json& v) { return foundation::access::DecodeInto(c.access, v); })
        .Custom("instance_lease",
                [](Config& c, const Json& v) {
                  return foundation::instance_settings::DecodeInto(c.instance_lease, v);
                })
        .Custom("relay_default_credentials_for_new",
                [](Config& c, const Json& v) -> Expected<void> {
                  // After this the optional holds a value, so even an explicit false keeps
                  // DefaultCredentialsForNew from falling back to the access setting.
                  auto b = fc::DecodeBool(v);
                  if (!b) return std::unexpected(b.error());
                  c.relay_default_credentials_for_new = *b;
                  return {};
                })
        .Custom("relays", [](Config& c, const Json& v) -> Expected<void> {
          // c.relays is replaced only after the whole list has decoded; an error leaves it as it
          // was.
          auto r = DecodeRelays(v);
          if (!r) return std::unexpected(r.error());
          c.relays = std::move(*r);
          return {};
        });
    return t;
  }();
  return *t;
}

// Direct range checks keep the result independent of the C locale, and characters such as '/', '@'
// and '?' that would change the meaning of a URL are refused.
bool hostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

bool validPort(std::string_view p) {
  // At most five digits keep v at 99999 or below, so it cannot overflow: "70000" gets through the
  // loop and fails the range check at the end.
  if (p.empty() || p.size() > 5) return false;
  int v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535;
}

// hasPort: whether relay_ip already names a port ("host:port" or "[v6]:port";
// a bare IPv6 address is refused by validation anyway).
bool hasPort(const std::string& ip) {
  // Inside brackets the colons belong to the IPv6 address, so "[::1]" has no port while "[::1]:81"
  // has one.
  if (!ip.empty() && ip.front() == '[') return ip.find("]:") != std::string::npos;
  return ip.find(':') != std::string::npos;
}

// boardKey names the board an entry reaches: two entries that differ only in
// the case of the host or in spelling out the default HTTP port drive the
// same outputs.
std::string boardKey(const RelayConfig& r) {
  // "Relay-A" without a port and "relay-a" with relay_port 80 both become "relay-a:80". The cast
  // matters because tolower is undefined for negative char values.
  std::string addr = RelayAddr(r);
  for (char& c : addr) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (!hasPort(addr)) addr += ":80";
  return addr;
}

}  // namespace

void Config::computeDurations() {
  using std::chrono::seconds;
  // These are copies, so changing one of the second counts later has no effect on its duration
  // until this runs again.
  relay_http_timeout_dur = seconds(relay_http_timeout);
  ping_interval_dur = seconds(ping_interval);
  reconcile_interval_dur = seconds(reconcile_interval);
  apply_timeout_dur = seconds(apply_timeout);
}

std::string RelayAddr(const RelayConfig& r) {
  if (r.relay_port > 0 && !hasPort(r.relay_ip))
    return fmt::format("{}:{}", r.relay_ip, r.relay_port);
  return r.relay_ip;
}

bool ValidAddress(const std::string& addr) {
  std::string_view s = addr;
  std::string_view host;
  std::string_view port;
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    // The shortest form accepted is "[::]", whose closing bracket is at index 3; "[]" and "[:]"
    // fail here.
    if (close == std::string_view::npos || close < 3) return false;
    for (char c : s.substr(1, close - 1))
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
    std::string_view rest = s.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    return validPort(rest.substr(1));
  }
  // Splitting at the first colon also refuses bare IPv6: "fe80::1" leaves ":1" as the port, which
  // validPort rejects.
  auto colon = s.find(':');
  host = s.substr(0, colon);
  if (colon != std::string_view::npos) {
    port = s.substr(colon + 1);
    if (!validPort(port)) return false;
  }
  if (host.empty() || host.size() > 253 || host.front() == '-' || host.front() == '.') return false;
  for (char c : host)
    if (!hostChar(c)) return false;
  return true;
}

Expected<void> ValidateRelays(const std::vector<RelayConfig>& relays) {
  std::set<std::string> seen;
  // Per board, output -> lighthouse id: entries naming one board share it,
  // since a lighthouse switching an output another one uses would switch
  // that one too.
  std::map<std::string, std::map<int64_t, std::string>> owners;
  for (const auto& r : relays) {
    // A negative port has to be caught here, because RelayAddr ignores it and the address check
    // below would pass.
    if (r.relay_port < 0 || r.relay_port > 65535)
      return platform::Fail(fmt::format("relay {}: invalid port {}", r.relay_ip, r.relay_port));
    if (!ValidAddress(RelayAddr(r)))
      return platform::Fail(fmt::format(
          "relay {}: invalid address (host name or IP address with an optional :port expected)",
          r.relay_ip));
    auto& owner = owners[boardKey(r)];
    for (const auto& l : r.lighthouses) {
      if (!seen.insert(l.id).second)
        return platform::Fail(fmt::format("duplicate lighthouse id: {}", l.id));
      for (const auto& [color, output] : l.colors) {
        if (output < 0)
          return platform::Fail(fmt::format("relay {}: output {} of {} ({}) is negative",
                                            r.relay_ip, output, l.id, color));
        // emplace keeps the first owner, so the message can name both sides. Two colours of one
        // lighthouse on the same output are refused too, with its id shown twice.
        auto [it, fresh] = owner.emplace(output, l.id);
        if (!fresh)
          return platform::Fail(fmt::format("relay {}: output {} used by both {} and {} ({})",
                                            r.relay_ip, output, it->second, l.id, color));
      }
    }
  }
  return {};
}

Expected<Config> Load() {
  fc::LoadOptions opts;
  opts.source.url_body_limit = kURLBodyLimit;
  auto loaded = fc::LoadRecord(table(), opts);
  if (!loaded) return loaded;
  Config& cfg = *loaded;
  if (auto r = foundation::access::ApplyAccessFile(cfg.access); !r)
    return std::unexpected(r.error());
  cfg.computeDurations();
  if (auto r = ValidateRelays(cfg.relays); !r)
    return platform::Wrap("config validation", r.error());
  // The periodic timers need positive periods.
  if (cfg.ping_interval <= 0 || cfg.reconcile_interval <= 0 || cfg.apply_timeout <= 0 ||
      cfg.relay_http_timeout <= 0)
    return platform::Fail(
        "config validation: ping_interval, reconcile_interval, apply_timeout and "
        "relay_http_timeout must be positive");
  return loaded;
}

Expected<void> SaveRelays(const std::string& path, const std::vector<RelayConfig>& relays) {
  return fc::SaveKey(path, "relays", ToJson(relays), saveOptions());
}

Expected<void> SaveTelemetry(const std::string& path, bool enabled) {
  return fc::SaveTelemetryFlag(path, enabled, saveOptions());
}

}  // namespace towerd::config
