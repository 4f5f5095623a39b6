// State routes: set or clear one display, or every display at once. A
// request stores a desired state with a new generation and waits until the
// reconciler has applied that generation or a newer one; a group request
// stores every display's state at once and waits for all of them together.

#include "foundation/desired_state.hpp"
#include "foundation/device/group_state.hpp"
#include "paneld/src/api/handlers.hpp"
#include "paneld/src/api/validate.hpp"
#include "paneld/src/api/views.hpp"
#include "paneld/src/worker/reconciler.hpp"
#include "platform/json.hpp"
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

// applyDesiredStates stores the state for every display in one go, then
// waits once, on one subscription, until each is applied or the apply
// time-out has passed. No thread waits per display.
std::vector<Applied> applyDesiredStates(app::Deps& deps, const platform::Context& ctx,
                                        const std::vector<std::string>& ips,
                                        const display::DesiredState& state) {
  // One deadline for the whole group, fixed before any state is stored, so a longer list gets no
  // more time.
  const auto deadline = platform::Clock::now() + deps.cfg.apply_timeout;
  std::vector<foundation::device::NewState> states;
  for (const auto& ip : ips)
    states.push_back({worker::KeysOf(ip), [state](int64_t g) {
                        // The generation is known only when ApplyGroup calls this, so each display
                        // gets its own copy of the state, stamped and then encoded.
                        display::DesiredState s = state;
                        s.generation = g;
                        return display::Encode(s);
                      }});
  auto got = foundation::device::ApplyGroup(ctx, *deps.rdb, states, deadline);
  std::vector<Applied> out;
  // Order matters here: callers match results to addresses by position. answerOne takes element 0
  // and answerAll pairs results[i] with ips[i], so each entry of got must yield exactly one entry
  // of out.
  for (auto& g : got) {
    if (!g)
      out.push_back(Applied{std::nullopt, g.error()});
    else
      out.push_back(Applied{display::DecodeState(*g), std::nullopt});
  }
  return out;
}

// A failed read gives nullopt, which StateOrNull turns into null in the answer, so it does not
// fail a request whose state was already handled.
std::optional<display::DesiredState> getDesired(app::Deps& deps, const platform::Context& ctx,
                                                const std::string& ip) {
  auto v = deps.rdb->Get(ctx, display::keys::Desired(ip));
  if (!v) return std::nullopt;
  return display::DecodeState(*v);
}

// Stores and waits first, then reads the desired state back from Redis. "desired" is therefore
// what is stored at that moment, which may already be the state of a newer request. The usage
// count goes up whatever the outcome.
Outcome answerOne(app::Deps& deps, Request& req, const std::string& ip,
                  const display::DesiredState& state) {
  countUsage(deps, req.ctx, "apply_calls");
  Applied a = applyDesiredStates(deps, req.ctx, {ip}, state)[0];
  Json out = Json::object();
  out["desired"] = StateOrNull(getDesired(deps, req.ctx, ip));
  // Only the error decides success: with one, "applied" is null and "synced" false, whatever the
  // display showed before.
  out["applied"] = StateOrNull(a.error ? std::nullopt : a.state);
  out["synced"] = !a.error;
  if (!a.error) return fa::JSON(200, out);
  // A time-out answers 504 with a fixed text, any other error 500 with its own. Both keep the
  // fields filled above, so the client still sees what was stored.
  if (desired::IsApplyTimeout(*a.error)) {
    out["error"] = kTimeoutMessage;
    return fa::JSON(504, out);
  }
  out["error"] = a.error->Message();
  return fa::JSON(500, out);
}

// Answers 200 even when some displays failed; the client has to look at "synced" and "error" of
// each entry. With three displays of which one times out, the array has three entries, two of them
// with synced true.
Outcome answerAll(app::Deps& deps, Request& req, const display::DesiredState& state) {
  std::vector<std::string> ips;
  // The list is copied once, so a display added or removed during the wait cannot shift the
  // pairing of addresses and results.
  for (const auto& d : deps.mgr->List()) ips.push_back(d.ip);
  std::vector<Applied> results = applyDesiredStates(deps, req.ctx, ips, state);
  Json out = Json::array();
  for (size_t i = 0; i < ips.size(); ++i) {
    Json r = Json::object();
    r["ip"] = ips[i];
    r["synced"] = !results[i].error;
    if (results[i].error) r["error"] = results[i].error->Message();
    out.push_back(std::move(r));
  }
  return fa::JSON(200, out);
}

// The return value is the answer to send when the body is refused; nullopt means go on. A body
// that does not decode gives the invalid-request error, one with bad values a 422 that lists the
// fields. state is written only after both checks pass, so a refused body leaves it as it was.
std::optional<Outcome> decodeAndValidate(Request& req, display::DesiredState& state) {
  auto s = DecodePutState(req.body);
  if (!s) return std::unexpected(fa::Invalid("invalid json"));
  if (auto errs = ValidatePutState(*s); !errs.empty()) return fa::JSON(422, ValidationBody(errs));
  state = *s;
  return std::nullopt;
}

Outcome handlePutState(app::Deps& deps, Request& req) {
  const std::string ip = displayParam(req);
  // Checked before the body, so an unknown address is reported as such even when the body is bad
  // too.
  if (auto p = unknownDisplay(deps, ip)) return std::unexpected(*p);
  display::DesiredState state;
  if (auto bad = decodeAndValidate(req, state)) return *bad;
  return answerOne(deps, req, ip, state);
}

Outcome handleDeleteState(app::Deps& deps, Request& req) {
  const std::string ip = displayParam(req);
  if (auto p = unknownDisplay(deps, ip)) return std::unexpected(*p);
  // Clearing is storing a default-made state. It takes the same path as a set, with its own
  // generation and the same wait, and needs no body.
  return answerOne(deps, req, ip, display::DesiredState{});
}

Outcome handlePutAllState(app::Deps& deps, Request& req) {
  display::DesiredState state;
  if (auto bad = decodeAndValidate(req, state)) return *bad;
  // Counted after validation, so refused bodies do not add to the usage figure.
  countUsage(deps, req.ctx, "turn_on_calls");
  return answerAll(deps, req, state);
}

Outcome handleDeleteAllState(app::Deps& deps, Request& req) {
  countUsage(deps, req.ctx, "turn_off_calls");
  return answerAll(deps, req, display::DesiredState{});
}

}  // namespace

void registerStateRoutes(ac::Routes& g, app::Deps& deps) {
  g.Put("/displays/state", ac::kOperator, bindDeps(deps, handlePutAllState));
  g.Delete("/displays/state", ac::kOperator, bindDeps(deps, handleDeleteAllState));
  g.Put("/displays/{ip}/state", ac::kOperator, bindDeps(deps, handlePutState));
  g.Delete("/displays/{ip}/state", ac::kOperator, bindDeps(deps, handleDeleteState));
}

}  // namespace paneld::api
