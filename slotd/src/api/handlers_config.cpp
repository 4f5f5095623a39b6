/*
 * Serves the configuration, version and restart routes. A partial update is decoded into optionals
 * first and then laid over the live configuration under cfg_mu, so a malformed body changes
 * nothing; the result is written to disk under save_mu. An import is checked and then handed whole
 * to deps.controllers. The pool's demo mode and tel_enabled live outside the configuration and are
 * set alongside it, so a change to either setting must reach both places.
 */
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include "foundation/config_decode.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/timer.hpp"
#include "slotd/src/api/handlers.hpp"
#include "slotd/src/api/handlers_manage.hpp"
#include "slotd/src/app/app.hpp"
#include "slotd/src/app/deps.hpp"
#include "slotd/src/config/config_json.hpp"
#include "slotd/src/demo/seed.hpp"
#include "slotd/src/manage/controllers.hpp"

namespace slotd::api {

namespace fa = foundation::api;
namespace fc = foundation::config;
namespace log = platform::log;
using platform::Expected;
using platform::json::Json;

namespace {

std::unexpected<fa::Problem> Bad(std::string msg) {
  return std::unexpected(fa::Invalid(std::move(msg)));
}

// The members PUT /config may change; absent and null members leave the
// setting alone.
struct ConfigUpdate {
  std::optional<bool> demo;
  std::optional<int64_t> poll_interval_ms;
  std::optional<bool> poll_only_active;
  std::optional<int64_t> reconcile_interval_sec;
  std::optional<int64_t> apply_timeout_sec;
  std::optional<std::vector<config::WebhookConfig>> webhooks;
  std::optional<bool> telemetry_enabled;
  std::optional<std::string> telemetry_url;
};

// Builds a setter that decodes into one optional member. The member pointer and the decoder are
// captured by value, since the setter lives on in the table after this call. On a decoding error
// the member stays untouched and the error is passed up, which makes handleUpdateConfig refuse the
// whole body.
template <typename T>
fc::FieldTable<ConfigUpdate>::Setter Opt(std::optional<T> ConfigUpdate::*m,
                                         Expected<T> (*decode)(const Json&)) {
  return [m, decode](ConfigUpdate& u, const Json& v) -> Expected<void> {
    auto d = decode(v);
    if (!d) return std::unexpected(d.error());
    u.*m = std::move(*d);
    return {};
  };
}

// Opt takes a plain function of one Json argument, so this wrapper fixes the element decoder that
// DecodeList also needs.
Expected<std::vector<config::WebhookConfig>> DecodeWebhooks(const Json& v) {
  return fc::DecodeList<config::WebhookConfig>(v, config::DecodeWebhook);
}

// Built on the first call and shared by later requests; the initialisation of a function-local
// static is thread-safe. A new setting needs a row here, a member in ConfigUpdate and a step in
// handleUpdateConfig.
const fc::FieldTable<ConfigUpdate>& UpdateTable() {
  static const fc::FieldTable<ConfigUpdate> t =
      fc::FieldTable<ConfigUpdate>()
          .Custom("demo", Opt(&ConfigUpdate::demo, fc::DecodeBool))
          .Custom("poll_interval_ms", Opt(&ConfigUpdate::poll_interval_ms, fc::DecodeInt))
          .Custom("poll_only_active", Opt(&ConfigUpdate::poll_only_active, fc::DecodeBool))
          .Custom("reconcile_interval_sec",
                  Opt(&ConfigUpdate::reconcile_interval_sec, fc::DecodeInt))
          .Custom("apply_timeout_sec", Opt(&ConfigUpdate::apply_timeout_sec, fc::DecodeInt))
          .Custom("webhooks", Opt(&ConfigUpdate::webhooks, DecodeWebhooks))
          .Custom("telemetry_enabled", Opt(&ConfigUpdate::telemetry_enabled, fc::DecodeBool))
          .Custom("telemetry_url", Opt(&ConfigUpdate::telemetry_url, fc::DecodeString));
  return t;
}

Outcome handleGetConfig(Deps& deps, Request&) {
  return fa::JSON(200, config::PublicJson(deps.CfgSnapshot()));
}

Outcome handleUpdateConfig(Deps& deps, Request& req) {
  auto doc = platform::json::Parse(req.body);
  if (!doc || !doc->is_object()) return Bad("invalid json");
  auto u = UpdateTable().DecodeValue(*doc);
  if (!u) return Bad("invalid json");
  // Seeding waits until cfg_mu is released, so this flag and a copy of the controllers carry what
  // it needs out of the locked block.
  bool seed = false;
  std::vector<config::Controller> controllers;
  {
    std::unique_lock lock(deps.cfg_mu);
    auto& cfg = deps.cfg;
    // Only a real change counts: sending demo=true while demo mode is on neither touches the pool
    // nor seeds again.
    if (u->demo && *u->demo != cfg.demo) {
      cfg.demo = *u->demo;
      deps.pool->SetDemo(cfg.demo);
      seed = cfg.demo;
      controllers = cfg.controllers;
      log::Info(cfg.demo ? "demo mode enabled (hot)" : "demo mode disabled (hot)");
    }
    // Zero and negative intervals are skipped without an error, so {"poll_interval_ms": 0,
    // "poll_only_active": true} changes just the second setting. An accepted value is stored
    // twice, as a number and as a chrono duration, and both must change together: 500 gives
    // poll_interval_ms 500 and poll_interval 500 ms.
    if (u->poll_interval_ms && *u->poll_interval_ms > 0) {
      cfg.poll_interval_ms = *u->poll_interval_ms;
      cfg.poll_interval = std::chrono::milliseconds(cfg.poll_interval_ms);
    }
    if (u->poll_only_active) cfg.poll_only_active = *u->poll_only_active;
    if (u->reconcile_interval_sec && *u->reconcile_interval_sec > 0) {
      cfg.reconcile_interval_sec = *u->reconcile_interval_sec;
      cfg.reconcile_interval = std::chrono::seconds(cfg.reconcile_interval_sec);
    }
    if (u->apply_timeout_sec && *u->apply_timeout_sec > 0) {
      cfg.apply_timeout_sec = *u->apply_timeout_sec;
      cfg.apply_timeout = std::chrono::seconds(cfg.apply_timeout_sec);
    }
    if (u->webhooks) cfg.webhooks = std::move(*u->webhooks);
    if (u->telemetry_enabled) {
      cfg.telemetry_enabled = *u->telemetry_enabled;
      deps.tel_enabled.store(cfg.telemetry_enabled);
    }
    if (u->telemetry_url) cfg.telemetry_url = *u->telemetry_url;
  }
  if (seed) demo::InitDemoState(req.ctx, *deps.rdb, controllers);
  config::Config saved;
  {
    // The snapshot is taken while save_mu is held. Of two concurrent updates, the later writer
    // then also has the later snapshot, and an older configuration cannot overwrite a newer one on
    // disk.
    std::lock_guard save(deps.save_mu);
    saved = deps.CfgSnapshot();
    // The new settings are already in force and are not rolled back when the write fails; the
    // error text tells the caller so.
    if (auto r = config::SaveConfig(saved.config_path, saved); !r) {
      log::Error("save config failed", {{"error", r.error().Message()}});
      return std::unexpected(fa::Internal("saved to memory but disk write failed"));
    }
  }
  log::Info("config updated");
  return fa::JSON(200, config::PublicJson(saved));
}

Outcome handleImportConfig(Deps& deps, Request& req) {
  auto doc = platform::json::Parse(req.body);
  if (!doc) return Bad("invalid json: " + doc.error().Message());
  if (!doc->is_object()) return Bad("invalid json: not a JSON object");
  auto next = config::Imported(*doc);
  if (!next) return Bad("invalid json: " + next.error().Message());
  // The rules of the controller routes, so that no unit ID outside 1..247
  // reaches the device loops.
  for (auto& c : next->controllers)
    if (auto r = manage::NormaliseUnits(c); !r) return Bad(r.error().message);
  if (auto r = deps.controllers->Import(req.ctx, std::move(*next)); !r)
    return std::unexpected(fa::Internal(r.error().message));
  // tel_enabled is kept apart from the configuration, so it is refreshed from the one in force
  // after the import.
  deps.tel_enabled.store(deps.CfgSnapshot().telemetry_enabled);
  return fa::JSON(
      200, Json{{"message", "restart recommended to apply all changes"}, {"status", "imported"}});
}

Outcome handleVersion(Deps&, Request&) {
  return fa::JSON(200, Json{{"product", "slotd"}, {"version", app::kVersion}});
}

Outcome handleRestart(Deps&, Request&) {
  log::Warn("restart requested");
  // The answer goes out first; the process then stops through its normal
  // signal handling and its supervisor starts it again.
  platform::AfterFunc(std::chrono::milliseconds(200), [] { ::kill(::getpid(), SIGTERM); });
  return fa::JSON(200, Json{{"status", fmt::format("restart signal sent to pid {}", ::getpid())}});
}

}  // namespace

void registerConfigRoutes(ac::Routes& g, Deps& deps) {
  g.Get("/version", ac::kViewer, bindHandler(deps, handleVersion));
  g.Get("/config", ac::kAdmin, bindHandler(deps, handleGetConfig));
  g.Put("/config", ac::kAdmin, bindHandler(deps, handleUpdateConfig));
  g.Post("/config/import", ac::kAdmin, bindHandler(deps, handleImportConfig));
  g.Post("/_restart", ac::kAdmin, bindHandler(deps, handleRestart));
}

}  // namespace slotd::api
