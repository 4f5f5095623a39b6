// State routes: set or clear one display, or every display at once. A
// request stores a desired state with a new generation and waits until the
// reconciler has applied that generation or a newer one.

#include "foundation/desired_state.hpp"
#include "paneld/src/api/handlers.hpp"
#include "paneld/src/api/validate.hpp"
#include "paneld/src/api/views.hpp"
#include "paneld/src/worker/reconciler.hpp"
#include "platform/json.hpp"
#include "platform/parallel.hpp"
#include "platform/redis.hpp"

namespace paneld::api {

using platform::json::Json;
namespace desired = foundation::desired;

namespace {

constexpr const char* kTimeoutMessage = "timeout: display may be offline, desired state saved";

struct Applied {
  std::optional<display::DesiredState> state;
  std::optional<platform::Error> error;
};

Applied applyDesiredState(app::Deps& deps, const platform::Context& ctx, const std::string& ip,
                          const display::DesiredState& state) {
  auto text = desired::ApplyAndWait(
      ctx, *deps.rdb, worker::KeysOf(ip),
      [&](int64_t g) {
        display::DesiredState s = state;
        s.generation = g;
        return display::Encode(s);
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(deps.cfg.apply_timeout));
  if (!text) return Applied{std::nullopt, text.error()};
  return Applied{display::DecodeState(*text), std::nullopt};
}

std::optional<display::DesiredState> getDesired(app::Deps& deps, const platform::Context& ctx,
                                                const std::string& ip) {
  auto v = deps.rdb->Get(ctx, display::keys::Desired(ip));
  if (!v) return std::nullopt;
  return display::DecodeState(*v);
}

Outcome answerOne(app::Deps& deps, Request& req, const std::string& ip,
                  const display::DesiredState& state) {
  countUsage(deps, req.ctx, "apply_calls");
  Applied a = applyDesiredState(deps, req.ctx, ip, state);
  Json out = Json::object();
  out["desired"] = StateOrNull(getDesired(deps, req.ctx, ip));
  out["applied"] = StateOrNull(a.error ? std::nullopt : a.state);
  out["synced"] = !a.error;
  if (!a.error) return fa::JSON(200, out);
  if (desired::IsApplyTimeout(*a.error)) {
    out["error"] = kTimeoutMessage;
    return fa::JSON(504, out);
  }
  out["error"] = a.error->Message();
  return fa::JSON(500, out);
}

Outcome answerAll(app::Deps& deps, Request& req, const display::DesiredState& state) {
  auto list = deps.mgr->List();
  std::vector<Applied> results(list.size());
  platform::ParallelFor(list.size(), [&](size_t i) {
    results[i] = applyDesiredState(deps, req.ctx, list[i].ip, state);
  });
  Json out = Json::array();
  for (size_t i = 0; i < list.size(); ++i) {
    Json r = Json::object();
    r["ip"] = list[i].ip;
    r["synced"] = !results[i].error;
    if (results[i].error) r["error"] = results[i].error->Message();
    out.push_back(std::move(r));
  }
  return fa::JSON(200, out);
}

std::optional<Outcome> decodeAndValidate(Request& req, display::DesiredState& state) {
  auto s = DecodePutState(req.body);
  if (!s) return std::unexpected(fa::Invalid("invalid json"));
  if (auto errs = ValidatePutState(*s); !errs.empty()) return fa::JSON(422, ValidationBody(errs));
  state = *s;
  return std::nullopt;
}

Outcome handlePutState(app::Deps& deps, Request& req) {
  const std::string ip = req.Param("ip");
  if (auto p = unknownDisplay(deps, ip)) return std::unexpected(*p);
  display::DesiredState state;
  if (auto bad = decodeAndValidate(req, state)) return *bad;
  return answerOne(deps, req, ip, state);
}

Outcome handleDeleteState(app::Deps& deps, Request& req) {
  const std::string ip = req.Param("ip");
  if (auto p = unknownDisplay(deps, ip)) return std::unexpected(*p);
  return answerOne(deps, req, ip, display::DesiredState{});
}

Outcome handlePutAllState(app::Deps& deps, Request& req) {
  display::DesiredState state;
  if (auto bad = decodeAndValidate(req, state)) return *bad;
  countUsage(deps, req.ctx, "turn_on_calls");
  return answerAll(deps, req, state);
}

Outcome handleDeleteAllState(app::Deps& deps, Request& req) {
  countUsage(deps, req.ctx, "turn_off_calls");
  return answerAll(deps, req, display::DesiredState{});
}

}  // namespace

void registerStateRoutes(platform::http::RouteGroup& g, app::Deps& deps) {
  g.Put("/displays/state", bindDeps(deps, handlePutAllState));
  g.Delete("/displays/state", bindDeps(deps, handleDeleteAllState));
  g.Put("/displays/{ip}/state", bindDeps(deps, handlePutState));
  g.Delete("/displays/{ip}/state", bindDeps(deps, handleDeleteState));
}

}  // namespace paneld::api
