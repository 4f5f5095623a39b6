// POST /scenarios/tasks, DELETE /scenarios/tasks/{id}, GET /scenarios/tasks
// and GET /scenarios/tasks/{id}; the demo programs: GET
// /scenarios/demo/programs, POST /scenarios/demo/run and DELETE
// /scenarios/demo/{runID}.

#include <algorithm>

#include <fmt/format.h>

#include "foundation/api.hpp"
#include "foundation/config_decode.hpp"
#include "platform/json.hpp"
#include "slotd/src/api/handlers.hpp"
#include "slotd/src/api/handlers_tasks.hpp"
#include "slotd/src/api/manage_requests.hpp"
#include "slotd/src/app/deps.hpp"
#include "slotd/src/scenario/engine.hpp"

namespace slotd::api {

namespace fa = foundation::api;
using platform::json::Json;

// Starts, stops and reports tasks and demo runs, with the engine doing the work and the handlers
// checking requests before it sees them. unreachableCommand compares commands with the
// configuration under a shared lock, in order, and returns at the first mismatch with its
// zero-based position, such as "commands[1]: ..." for the second command. A new task is decoded,
// has its colours normalised and its targets checked, and is refused while an ID assignment runs
// on one of its controllers. Engine errors become problem answers, and usage is counted only after
// a successful start.
std::string unreachableCommand(const Deps& deps,
                               const std::vector<scenario::TaskCommand>& commands) {
  std::shared_lock lock(deps.cfg_mu);
  for (size_t i = 0; i < commands.size(); ++i) {
    const auto& cmd = commands[i];
    auto c = std::find_if(deps.cfg.controllers.begin(), deps.cfg.controllers.end(),
                          [&](const config::Controller& c) { return c.ip == cmd.controller_ip; });
    if (c == deps.cfg.controllers.end())
      return fmt::format("commands[{}]: controller {} not found", i, cmd.controller_ip);
    auto ids = c->AllIDs();
    if (std::find(ids.begin(), ids.end(), cmd.unit) == ids.end())
      return fmt::format("commands[{}]: unit {} is not configured for controller {}", i, cmd.unit,
                         cmd.controller_ip);
  }
  return {};
}

namespace {

Outcome handleRunTask(Deps& deps, Request& req) {
  auto task = scenario::DecodeTask(req.body);
  if (!task) return std::unexpected(fa::Invalid("invalid json"));
  if (task->commands.empty()) return std::unexpected(fa::Invalid("commands required"));
  // Rewrites the colours inside the task, so it has to run before the task is handed to the
  // engine.
  if (auto r = scenario::NormalizeColors(*task); !r)
    return std::unexpected(fa::Invalid(r.error().Message()));
  if (auto bad = unreachableCommand(deps, task->commands); !bad.empty())
    return std::unexpected(fa::Invalid(std::move(bad)));
  // One busy controller is enough to refuse the whole task; no part of it is started.
  for (const auto& c : task->commands)
    if (deps.assign.IsRunning(c.controller_ip))
      return std::unexpected(fa::Conflict("assign_ids is running on " + c.controller_ip));
  // The task is moved into the engine and must not be read after this line, which is why the
  // checks that need its commands come first.
  auto st = deps.engine->RunTask(std::move(*task));
  // This test has to precede the general one below, or reaching the engine's task limit would be
  // answered as a conflict instead of 429.
  if (!st && scenario::Engine::TooManyTasks(st.error()))
    return std::unexpected(fa::WithStatus(429, st.error().Message()));
  if (!st) return std::unexpected(fa::Conflict(st.error().Message()));
  if (deps.telemetry) deps.telemetry->IncUsage(req.ctx, "tasks_run");
  return fa::JSON(201, scenario::ToJson(*st));
}

Outcome handleStopTask(Deps& deps, Request& req) {
  const std::string id = req.Param("id");
  if (auto r = deps.engine->StopTask(id); !r)
    return std::unexpected(fa::NotFound(r.error().Message()));
  return fa::JSON(200, Json{{"id", id}, {"status", "cancelled"}});
}

Outcome handleListTasks(Deps& deps, Request&) {
  // Starting from an explicit array makes the answer [] when nothing runs; a default-constructed
  // Json would be sent as null.
  Json list = Json::array();
  for (const auto& s : deps.engine->ListRunning()) list.push_back(scenario::ToJson(s));
  return fa::JSON(200, list);
}

// Matches the address alone, since a demo request names no units. It takes cfg_mu itself, so a
// caller must not already hold that lock.
bool configured(const Deps& deps, const std::string& ip) {
  std::shared_lock lock(deps.cfg_mu);
  return std::any_of(deps.cfg.controllers.begin(), deps.cfg.controllers.end(),
                     [&](const config::Controller& c) { return c.ip == ip; });
}

// Serves the same list that handleStartDemo checks against, so a name taken from this answer is
// accepted there.
Outcome handleListDemoPrograms(Deps&, Request&) {
  Json list = Json::array();
  for (auto name : scenario::kDemoPrograms) list.push_back(name);
  return fa::JSON(200, list);
}

// A program or controller that does not exist would start a demo that ends
// at once while the answer says "running": both are refused instead.
Outcome handleStartDemo(Deps& deps, Request& req) {
  auto body = DecodeDemoRequest(req.body);
  if (!body) return std::unexpected(fa::Invalid("invalid json"));
  const auto& programs = scenario::kDemoPrograms;
  if (std::find(programs.begin(), programs.end(), body->program) == programs.end())
    return std::unexpected(fa::Invalid(fmt::format("unknown demo program: {}", body->program)));
  if (!configured(deps, body->controller_ip))
    return std::unexpected(
        fa::Invalid(fmt::format("controller {} not found", body->controller_ip)));
  // Same rule as for tasks: a demo is not started on a controller whose IDs are being assigned.
  if (deps.assign.IsRunning(body->controller_ip))
    return std::unexpected(fa::Conflict("assign_ids is running on " + body->controller_ip));
  auto id = deps.engine->StartDemo(body->program, body->controller_ip);
  if (!id) return std::unexpected(fa::Invalid(id.error().Message()));
  if (deps.telemetry) deps.telemetry->IncUsage(req.ctx, "demo_runs");
  // The run_id returned here is what the DELETE route expects as {runID}.
  return fa::JSON(201, Json{{"run_id", *id}, {"status", "running"}});
}

Outcome handleStopDemo(Deps& deps, Request& req) {
  if (auto r = deps.engine->StopDemo(req.Param("runID")); !r)
    return std::unexpected(fa::NotFound(r.error().Message()));
  return fa::JSON(200, Json{{"status", "stopped"}});
}

// The lookup goes through the engine with the request's context, and whatever error it returns is
// answered as "task not found".
Outcome handleGetTask(Deps& deps, Request& req) {
  auto st = deps.engine->GetStatus(req.ctx, req.Param("id"));
  if (!st) return std::unexpected(fa::NotFound("task not found"));
  return fa::JSON(200, scenario::ToJson(*st));
}

}  // namespace

void registerScenarioRoutes(ac::Routes& g, Deps& deps) {
  // Each handler reads its path parameters by name, "id" for tasks and "runID" for demos, so
  // renaming one in a route means renaming it in the handler. Reads are registered with kViewer,
  // starts and stops with kOperator.
  auto bind = [&deps](Outcome (*h)(Deps&, Request&)) { return bindHandler(deps, h); };
  g.Post("/scenarios/tasks", ac::kOperator, bind(handleRunTask));
  g.Get("/scenarios/tasks", ac::kViewer, bind(handleListTasks));
  g.Get("/scenarios/tasks/{id}", ac::kViewer, bind(handleGetTask));
  g.Delete("/scenarios/tasks/{id}", ac::kOperator, bind(handleStopTask));
  g.Get("/scenarios/demo/programs", ac::kViewer, bind(handleListDemoPrograms));
  g.Post("/scenarios/demo/run", ac::kOperator, bind(handleStartDemo));
  g.Delete("/scenarios/demo/{runID}", ac::kOperator, bind(handleStopDemo));
}

}  // namespace slotd::api
