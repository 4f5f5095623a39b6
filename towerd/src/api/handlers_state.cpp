// State routes: desired states for one lighthouse or for all of them.

#include "platform/redis.hpp"
#include "towerd/src/api/handlers.hpp"
#include "towerd/src/api/state_request.hpp"
#include "towerd/src/worker/desired.hpp"

namespace towerd::api {

namespace fa = foundation::api;
using platform::json::Json;
using Colors = std::map<std::string, bool>;

namespace {

constexpr const char* kTimeoutMessage = "timeout: relay may be offline, desired state saved";

// Keeps the decoder's text and only wraps it as an invalid-request problem, so clients see exactly
// what DecodeStateRequest reported.
std::expected<StateRequest, fa::Problem> decodeStateRequest(const std::string& body) {
  auto r = DecodeStateRequest(body);
  if (!r) return std::unexpected(fa::Invalid(r.error().Message()));
  return std::move(*r);
}

// When both members are given, colors wins and on is ignored. The map is used as sent, without
// checking its names against the entry. Otherwise each colour of the entry takes the value of on:
// with red and green configured, on = true gives red true and green true. Reading r.on without a
// check relies on the decoder refusing a request that has neither member.
Colors resolve(const StateRequest& r, const config::LighthouseEntry& e) {
  if (r.colors) return *r.colors;
  Colors m;
  for (const auto& [c, _] : e.colors) m[c] = *r.on;
  return m;
}

Colors allOff(const config::LighthouseEntry& e) { return resolve({false, std::nullopt}, e); }

// Callers take the deadline before they store anything, so the time spent on storing counts
// against the apply time-out too.
platform::Clock::time_point deadlineOf(const Deps& d) {
  return platform::Clock::now() + d.cfg.apply_timeout_dur;
}

Outcome applyOne(Deps& d, Request& req, const config::LighthouseEntry& e, const Colors& colors) {
  auto deadline = deadlineOf(d);
  // One state goes in, so its result is at index 0.
  auto applied = std::move(worker::ApplyStates(req.ctx, *d.env, {{e.id, colors}}, deadline)[0]);
  // The desired state is read back after the wait instead of echoing colors, so the answer shows
  // what is stored by then, which may come from a later request. If it cannot be read, desired is
  // null.
  auto desired = worker::GetState(req.ctx, *d.rdb, worker::DesiredKey(e.id));
  Json j = Json::object();
  j["desired"] = desired ? worker::StateJson(*desired) : Json(nullptr);
  j["applied"] = applied ? worker::StateJson(*applied) : Json(nullptr);
  j["synced"] = bool(applied);
  if (applied) return fa::JSON(200, j);
  // A time-out is told apart from other errors because the desired state remains stored and may
  // still be applied later: it gives 504, anything else 500. Both answers keep the full body, so
  // the client still sees desired.
  bool timeout = worker::IsApplyTimeout(applied.error());
  j["error"] = timeout ? std::string(kTimeoutMessage) : applied.error().Message();
  return fa::JSON(timeout ? 504 : 500, j);
}

// The lighthouse is looked up before the body is decoded, so an unknown id gives 404 even with a
// bad body. Usage is counted after both checks have passed.
Outcome handlePutState(Deps& d, Request& req) {
  auto e = d.reg.Get(req.Param("id"));
  if (!e) return std::unexpected(fa::NotFound("unknown lighthouse"));
  auto r = decodeStateRequest(req.body);
  if (!r) return std::unexpected(r.error());
  d.collector->IncUsage(req.ctx, "apply_calls");
  return applyOne(d, req, *e, resolve(*r, *e));
}

// Deleting does not remove the stored state: it stores an all-off map and waits for it just as a
// PUT does.
Outcome handleDeleteState(Deps& d, Request& req) {
  auto e = d.reg.Get(req.Param("id"));
  if (!e) return std::unexpected(fa::NotFound("unknown lighthouse"));
  d.collector->IncUsage(req.ctx, "apply_calls");
  return applyOne(d, req, *e, allOff(*e));
}

// applyAll stores one colour map per lighthouse and waits for all of them
// at once: the request takes about one apply time-out however many
// lighthouses do not answer.
Json applyAll(Deps& d, Request& req,
              const std::function<Colors(const config::LighthouseEntry&)>& f) {
  auto deadline = deadlineOf(d);
  // The same list builds the states and labels the results. A second call to List could differ
  // after a configuration change, and results[i] would no longer belong to entries[i].
  auto entries = d.reg.List();
  std::vector<worker::NewLighthouseState> states;
  states.reserve(entries.size());
  for (const auto& e : entries) states.push_back({e.id, f(e)});
  auto results = worker::ApplyStates(req.ctx, *d.env, states, deadline);
  Json out = Json::array();
  for (size_t i = 0; i < entries.size(); ++i) {
    Json j = Json::object();
    j["id"] = entries[i].id;
    j["synced"] = bool(results[i]);
    // A lighthouse that fails does not change the status: both routes answer 200, and clients must
    // check synced in each element.
    if (!results[i]) j["error"] = results[i].error().Message();
    out.push_back(std::move(j));
  }
  return out;
}

Outcome handlePutAll(Deps& d, Request& req) {
  auto r = decodeStateRequest(req.body);
  if (!r) return std::unexpected(r.error());
  // The counter follows the route, not the content: a body with on = false also counts as
  // turn_on_calls.
  d.collector->IncUsage(req.ctx, "turn_on_calls");
  // Resolving happens per lighthouse: on expands to the colours each one has, while a colors map
  // goes to all of them unchanged.
  return fa::JSON(
      200, applyAll(d, req, [&](const config::LighthouseEntry& e) { return resolve(*r, e); }));
}

Outcome handleDeleteAll(Deps& d, Request& req) {
  d.collector->IncUsage(req.ctx, "turn_off_calls");
  return fa::JSON(200, applyAll(d, req, allOff));
}

}  // namespace

void registerStateRoutes(ac::Routes& g, Deps& d) {
  auto bind = [&d](Route fn) { return Bind(d, fn); };
  g.Put("/lighthouses/state", ac::kOperator, bind(handlePutAll));
  g.Delete("/lighthouses/state", ac::kOperator, bind(handleDeleteAll));
  g.Put("/lighthouses/{id}/state", ac::kOperator, bind(handlePutState));
  g.Delete("/lighthouses/{id}/state", ac::kOperator, bind(handleDeleteState));
}

}  // namespace towerd::api
