// Configuration routes: the relay list (hot reconfiguration) and telemetry.

#include <mutex>
#include <set>

#include "platform/log.hpp"
#include "platform/redis.hpp"
#include "towerd/src/api/body.hpp"
#include "towerd/src/api/handlers.hpp"
#include "towerd/src/api/telemetry_request.hpp"
#include "towerd/src/config/config_json.hpp"
#include "towerd/src/worker/boards.hpp"
#include "towerd/src/worker/desired.hpp"
#include "towerd/src/worker/monitor.hpp"
#include "towerd/src/worker/state.hpp"

namespace towerd::api {

namespace fa = foundation::api;
namespace log = platform::log;
using platform::json::Json;

namespace {

// keepCredentials: an entry posted without user and password keeps the
// credentials stored for the same board address. Pages and scripts post back
// the list GET /config showed, which never carries credentials. Whether a
// board without credentials gets the defaults is never the caller's say: a
// stored board keeps what it had, a new one follows defaults_for_new, so no
// caller can point a new entry at an address of its own and receive the
// default password.
void keepCredentials(std::vector<config::RelayConfig>& next,
                     const std::vector<config::RelayConfig>& stored, bool defaults_for_new) {
  for (auto& r : next) {
    r.default_credentials = true;
    if (!r.auth_user.empty() || !r.auth_pass.empty()) continue;
    std::string addr = config::RelayAddr(r);
    bool known = false, with_credentials = false;
    for (const auto& s : stored) {
      if (config::RelayAddr(s) != addr) continue;
      known = true;
      r.default_credentials = r.default_credentials && s.default_credentials;
      if (with_credentials || (s.auth_user.empty() && s.auth_pass.empty())) continue;
      r.auth_user = s.auth_user;
      r.auth_pass = s.auth_pass;
      with_credentials = true;
    }
    if (!known) r.default_credentials = defaults_for_new;
  }
}

// wiredDifferently: the lighthouse now hangs on another board or other
// outputs, so what was applied to the old wiring is not on the lamps.
bool wiredDifferently(const config::LighthouseEntry& before, const config::LighthouseEntry& now) {
  return before.relay_ip != now.relay_ip || before.colors != now.colors;
}

// reissueRewired stores the desired state of every rewired lighthouse again
// under a new generation, so the reconciler switches the new outputs.
void reissueRewired(const platform::Context& ctx, Deps& d,
                    const std::vector<config::LighthouseEntry>& before) {
  for (const auto& old : before) {
    auto now = d.reg.Get(old.id);
    if (!now || !wiredDifferently(old, *now)) continue;
    auto want = worker::GetState(ctx, *d.rdb, worker::DesiredKey(old.id));
    if (!want) continue;
    if (auto r = worker::SetDesiredState(ctx, *d.env, old.id, want->colors); !r)
      log::Error("reissue rewired lighthouse failed", {{"id", old.id}, {"error", r.error()}});
  }
}

Outcome handleGetConfig(Deps& d, Request&) {
  auto relays = d.RelaysSnapshot();
  for (auto& r : relays) {
    r.auth_user.clear();
    r.auth_pass.clear();
  }
  return fa::JSON(200, config::ToJson(relays));
}

Outcome handlePostConfig(Deps& d, Request& req) {
  auto body = ParseBody(req.body, kConfigBodyLimit);
  if (!body || !body->is_array()) return std::unexpected(fa::Invalid("invalid json"));
  auto next = config::DecodeRelays(*body);
  if (!next) return std::unexpected(fa::Invalid("invalid json"));
  if (auto v = config::ValidateRelays(*next); !v)
    return std::unexpected(fa::WithStatus(422, v.error().Message()));

  // One lock from the change to the file write: the registry, the record
  // and the file always hold the same list.
  std::unique_lock lock(d.cfg_mu);
  keepCredentials(*next, d.cfg.relays, d.cfg.DefaultCredentialsForNew());
  auto before = d.reg.List();
  d.reg.Reload(*next, d.cfg.relay_auth_user, d.cfg.relay_auth_pass);
  d.cfg.relays = *next;
  auto removed_boards = worker::SyncBoards(*d.fleet, d.reg);
  {
    // Every writer that saw the old registry has finished; later ones see
    // the new one and leave removed boards and lighthouses alone.
    std::unique_lock barrier(d.keys_mu);
    worker::ForgetGauges(removed_boards);
  }
  worker::SetTotals(d.reg);
  // Generation counters stay: a lighthouse added again later must never
  // hand out a generation that an older applied state already carries.
  std::vector<std::string> stale;
  for (const auto& e : before) {
    if (d.reg.Has(e.id)) continue;
    stale.push_back(worker::DesiredKey(e.id));
    stale.push_back(worker::AppliedKey(e.id));
    stale.push_back(worker::HistoryKey(e.id));
  }
  for (const auto& ip : removed_boards) stale.push_back(worker::StatusKey(ip));
  if (!stale.empty())
    if (auto r = d.rdb->Del(req.ctx, stale); !r)
      log::Error("cleanup removed lighthouse keys failed", {{"error", r.error()}});
  reissueRewired(req.ctx, d, before);
  if (auto r = config::SaveRelays(d.cfg.config_path, d.cfg.relays); !r) {
    log::Error("save config failed", {{"error", r.error()}});
    return std::unexpected(
        fa::Internal("saved to memory but disk write failed: " + r.error().Message()));
  }
  return fa::JSON(200, Json{{"status", "ok"}});
}

Outcome handleGetTelemetry(Deps& d, Request&) {
  std::shared_lock lock(d.cfg_mu);
  return fa::JSON(200, Json{{"enabled", d.cfg.telemetry_enabled}, {"url", d.cfg.telemetry_url}});
}

Outcome handlePutTelemetry(Deps& d, Request& req) {
  auto decoded = DecodeTelemetrySwitch(req.body);
  if (!decoded) return std::unexpected(fa::Invalid(decoded.error().Message()));
  const bool enabled = *decoded;
  std::unique_lock lock(d.cfg_mu);
  d.cfg.telemetry_enabled = enabled;
  d.tel_enabled.store(enabled);
  if (auto r = config::SaveTelemetry(d.cfg.config_path, enabled); !r)
    return std::unexpected(
        fa::Internal("saved in memory but disk write failed: " + r.error().Message()));
  return fa::JSON(200, Json{{"enabled", enabled}});
}

}  // namespace

void registerConfigRoutes(ac::Routes& g, Deps& d) {
  auto bind = [&d](Route fn) { return Bind(d, fn); };
  g.Get("/config", ac::kAdmin, bind(handleGetConfig));
  g.Post("/config", ac::kAdmin, bind(handlePostConfig));
  g.Get("/telemetry", ac::kViewer, bind(handleGetTelemetry));
  g.Put("/telemetry", ac::kAdmin, bind(handlePutTelemetry));
}

}  // namespace towerd::api
