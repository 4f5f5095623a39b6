// Demo routes: the program list, starting and stopping a run.

#include "paneld/src/api/handlers.hpp"
#include "platform/json.hpp"

namespace paneld::api {

using platform::json::Json;

namespace {

// Takes both parameters unused because bindDeps accepts only handlers of this signature.
Outcome handleListDemoPrograms(app::Deps&, Request&) {
  return fa::JSON(200, Json(demo::Programs()));
}

Outcome handleStartDemo(app::Deps& deps, Request& req) {
  auto p = platform::json::Parse(req.body);
  if (!p || !p->is_object()) return std::unexpected(fa::Invalid("invalid json"));
  const Json* prog = platform::json::FindCI(*p, "program");
  // Two refusals are kept apart: a wrong type such as 5 is "invalid json", while a missing, null
  // or empty name is "program required". The type must be settled first, since get<std::string>
  // below relies on it.
  if (prog && !prog->is_null() && !prog->is_string())
    return std::unexpected(fa::Invalid("invalid json"));
  if (!prog || prog->is_null() || prog->get<std::string>().empty())
    return std::unexpected(fa::Invalid("program required"));
  auto id = deps.demo->StartDemo(prog->get<std::string>());
  // Whatever StartDemo refuses is reported as a conflict with its own message. Usage is counted
  // after this point, so refused starts do not add to it.
  if (!id) return std::unexpected(fa::Conflict(id.error().Message()));
  countUsage(deps, req.ctx, "demo_runs");
  Json out = Json::object();
  out["run_id"] = *id;
  out["status"] = "running";
  return fa::JSON(201, out);
}

Outcome handleStopDemo(app::Deps& deps, Request& req) {
  // A failure of StopDemo is answered as not found.
  if (auto r = deps.demo->StopDemo(req.Param("runID")); !r)
    return std::unexpected(fa::NotFound(r.error().Message()));
  return fa::JSON(200, Json{{"status", "stopped"}});
}

}  // namespace

// Viewers may list the programs; starting and stopping a run takes an operator.
void registerDemoRoutes(ac::Routes& g, app::Deps& deps) {
  g.Get("/demo/programs", ac::kViewer, bindDeps(deps, handleListDemoPrograms));
  g.Post("/demo/run", ac::kOperator, bindDeps(deps, handleStartDemo));
  g.Delete("/demo/{runID}", ac::kOperator, bindDeps(deps, handleStopDemo));
}

}  // namespace paneld::api
