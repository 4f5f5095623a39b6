// POST /scenarios/tasks, DELETE /scenarios/tasks/{id}, GET /scenarios/tasks
// and GET /scenarios/tasks/{id}.

#include <algorithm>

#include <fmt/format.h>

#include "foundation/api.hpp"
#include "platform/json.hpp"
#include "slotd/src/api/handlers.hpp"
#include "slotd/src/api/handlers_tasks.hpp"
#include "slotd/src/app/deps.hpp"
#include "slotd/src/scenario/engine.hpp"

namespace slotd::api {

namespace fa = foundation::api;
using platform::json::Json;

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
  if (auto bad = unreachableCommand(deps, task->commands); !bad.empty())
    return std::unexpected(fa::Invalid(std::move(bad)));
  for (const auto& c : task->commands)
    if (deps.assign.IsRunning(c.controller_ip))
      return std::unexpected(fa::Conflict("assign_ids is running on " + c.controller_ip));
  auto st = deps.engine->RunTask(std::move(*task));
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
  Json list = Json::array();
  for (const auto& s : deps.engine->ListRunning()) list.push_back(scenario::ToJson(s));
  return fa::JSON(200, list);
}

Outcome handleGetTask(Deps& deps, Request& req) {
  auto st = deps.engine->GetStatus(req.ctx, req.Param("id"));
  if (!st) return std::unexpected(fa::NotFound("task not found"));
  return fa::JSON(200, scenario::ToJson(*st));
}

}  // namespace

void registerScenarioRoutes(platform::http::RouteGroup& g, Deps& deps) {
  auto bind = [&deps](Outcome (*h)(Deps&, Request&)) { return bindHandler(deps, h); };
  g.Post("/scenarios/tasks", bind(handleRunTask));
  g.Get("/scenarios/tasks", bind(handleListTasks));
  g.Get("/scenarios/tasks/{id}", bind(handleGetTask));
  g.Delete("/scenarios/tasks/{id}", bind(handleStopTask));
}

}  // namespace slotd::api
