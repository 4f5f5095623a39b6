/*
 * Prepares towerd around its start-up: it wipes leftover worker keys and, if configured, switches
 * the registered board outputs off, supplies the callback through which demos store desired
 * states, and counts boards and units for telemetry. The functions share one Deps, taking boards
 * from its registry and going to Redis for stored keys.
 */
#include "towerd/src/app/startup.hpp"

#include "foundation/instance.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "towerd/src/worker/desired.hpp"
#include "towerd/src/worker/monitor.hpp"

namespace towerd::app {

namespace log = platform::log;

void CleanOnStartup(const platform::Context& ctx, Deps& d) {
  worker::CleanStatusKeys(ctx, *d.rdb);
  if (!d.cfg.clean_on_startup) return;
  log::Info("clean on startup: turning off all relay outputs");
  std::map<std::string, std::unique_ptr<relay::Connection>> conns;
  for (const auto& e : d.reg.List()) {
    // The map hands back a null pointer for a new address, so the connection is made at the first
    // lighthouse of a board and reused for its others.
    auto& conn = conns[e.relay_ip];
    if (!conn) conn = std::make_unique<relay::Connection>(e.relay_ip);
    for (const auto& [color, output] : e.colors) {
      // Leaving here skips CleanStateKeys, so an interrupted sweep keeps the state keys.
      if (ctx.Done()) return;
      auto r = d.relay->SetOutput(ctx, *conn, output, false, e.auth_user, e.auth_pass);
      if (!r)
        log::Warn("clean startup failed", {{"id", e.id}, {"output", output}, {"error", r.error()}});
    }
  }
  worker::CleanStateKeys(ctx, *d.rdb);
}

demo::ApplyFunc MakeDemoApplyFn(Deps& d) {
  // The lambda holds d by reference, so Deps must outlive the returned function.
  return [&d](const platform::Context& ctx, const std::string& id,
              const std::map<std::string, bool>& colors) -> platform::Expected<void> {
    // A run belongs to the instance that started it: once another instance
    // may be active, a step (or the final switching off) would change what
    // that one shows, so nothing more is stored.
    if (!foundation::Fence()) return std::unexpected(foundation::FencedError());
    return worker::SetDesiredState(ctx, *d.env, id, colors);
  };
}

foundation::telemetry::Profile TelemetryProfile(const platform::Context& ctx, Deps& d) {
  foundation::telemetry::Profile p;
  auto ips = d.reg.RelayIPs();
  std::vector<std::string> keys;
  for (const auto& ip : ips) keys.push_back(worker::StatusKey(ip));
  if (!keys.empty()) {
    if (auto got = d.rdb->MGet(ctx, keys); got) {
      for (const auto& v : *got) {
        // A board with a missing or unreadable status still counts in p.controllers, just not as
        // online.
        if (!v) continue;
        auto j = platform::json::Parse(*v);
        if (!j || !j->is_object()) continue;
        auto it = j->find("online");
        if (it != j->end() && it->is_boolean() && it->get<bool>()) ++p.controllers_online;
      }
    }
    p.device_types["relay"] = int64_t(ips.size());
  }
  p.controllers = int64_t(ips.size());
  p.units = int64_t(d.reg.List().size());
  return p;
}

}  // namespace towerd::app
