// The preset routes: list, create, read, replace, delete and run.

#include "foundation/api.hpp"
#include "platform/json.hpp"
#include "slotd/src/api/handlers.hpp"
#include "slotd/src/api/handlers_tasks.hpp"
#include "slotd/src/app/deps.hpp"
#include "slotd/src/presets/store.hpp"
#include "slotd/src/scenario/engine.hpp"

namespace slotd::api {

namespace fa = foundation::api;
using platform::json::Json;
using presets::Preset;

namespace {

// These are string views, so each use builds the std::string that the problem functions are given.
constexpr std::string_view kInvalidID = "invalid preset id";
constexpr std::string_view kPresetNotFound = "preset not found";

Outcome handleListPresets(Deps& deps, Request& req) {
  auto list = deps.presets->ListPresets(req.ctx);
  if (!list) return std::unexpected(fa::Internal(list.error().Message()));
  Json out = Json::array();
  for (const auto& p : *list) out.push_back(presets::ToJson(p));
  return fa::JSON(200, out);
}

// The common end of create and update, which differ in the status they pass. Colours are
// normalised before the write, so a preset with a colour that fails the check is never stored. The
// answer shows the preset as SavePreset returned it, not as it was sent.
Outcome save(Deps& deps, Request& req, Preset p, int status) {
  if (auto r = presets::NormalizeColors(p); !r)
    return std::unexpected(fa::Invalid(r.error().Message()));
  auto saved = deps.presets->SavePreset(req.ctx, std::move(p));
  if (!saved) return std::unexpected(fa::Internal(saved.error().Message()));
  return fa::JSON(status, presets::ToJson(*saved));
}

Outcome handleCreatePreset(Deps& deps, Request& req) {
  auto p = presets::DecodePreset(req.body);
  if (!p) return std::unexpected(fa::Invalid("invalid json"));
  if (p->name.empty()) return std::unexpected(fa::Invalid("name required"));
  // Checked before the write because the ID becomes part of a storage key, and one key is taken by
  // the index of presets.
  if (!presets::ValidID(p->id)) return std::unexpected(fa::Invalid(std::string(kInvalidID)));
  auto out = save(deps, req, std::move(*p), 201);
  // Counted only once the preset is stored. Telemetry is optional, so the pointer is tested first.
  if (out && deps.telemetry) deps.telemetry->IncUsage(req.ctx, "presets_created");
  return out;
}

Outcome handleGetPreset(Deps& deps, Request& req) {
  auto p = deps.presets->GetPreset(req.ctx, req.Param("id"));
  if (!p) return std::unexpected(fa::NotFound(std::string(kPresetNotFound)));
  return fa::JSON(200, presets::ToJson(*p));
}

Outcome handleUpdatePreset(Deps& deps, Request& req) {
  auto p = presets::DecodePreset(req.body);
  if (!p) return std::unexpected(fa::Invalid("invalid json"));
  // The ID in the path replaces one in the body: a PUT to /scenarios/presets/b with "id": "a"
  // saves the preset as b. It has to be set before the check, which then covers the ID that is
  // really used.
  p->id = req.Param("id");
  if (!presets::ValidID(p->id)) return std::unexpected(fa::Invalid(std::string(kInvalidID)));
  return save(deps, req, std::move(*p), 200);
}

Outcome handleDeletePreset(Deps& deps, Request& req) {
  const std::string id = req.Param("id");
  // Deleting the index's own key would forget every preset.
  if (!presets::ValidID(id)) return std::unexpected(fa::Invalid(std::string(kInvalidID)));
  // Deleting what does not exist succeeds; a Redis failure leaves the
  // preset where it was, which the caller must learn.
  if (auto r = deps.presets->DeletePreset(req.ctx, id); !r)
    return std::unexpected(fa::Internal(r.error().Message()));
  // The same answer is given whether or not the preset existed, so a repeated delete succeeds too.
  return fa::JSON(200, Json{{"status", "deleted"}});
}

Outcome handleRunPreset(Deps& deps, Request& req) {
  auto p = deps.presets->GetPreset(req.ctx, req.Param("id"));
  if (!p) return std::unexpected(fa::NotFound(std::string(kPresetNotFound)));
  // A preset stored before colours were checked may name one outside the
  // table.
  if (auto r = presets::NormalizeColors(*p); !r)
    return std::unexpected(fa::Invalid(r.error().Message()));
  // An empty string means that the commands passed the check; otherwise it holds the message for
  // the caller. The check comes before RunTask, so a preset that fails it starts nothing.
  if (auto bad = unreachableCommand(deps, p->commands); !bad.empty())
    return std::unexpected(fa::Invalid(std::move(bad)));
  // The task is built from the local copy with its normalised colours, and the stored preset stays
  // as it was. A refusal by the engine is answered as a conflict.
  auto st = deps.engine->RunTask(presets::TaskOf(*p));
  if (!st) return std::unexpected(fa::Conflict(st.error().Message()));
  if (deps.telemetry) deps.telemetry->IncUsage(req.ctx, "tasks_run");
  // Answers 201 with the state of the new task, as the run creates a task rather than changing the
  // preset.
  return fa::JSON(201, scenario::ToJson(*st));
}

}  // namespace

// Reading needs kViewer; creating, replacing, deleting and running need kOperator.
void registerPresetRoutes(ac::Routes& g, Deps& deps) {
  auto bind = [&deps](Outcome (*h)(Deps&, Request&)) { return bindHandler(deps, h); };
  g.Get("/scenarios/presets", ac::kViewer, bind(handleListPresets));
  g.Post("/scenarios/presets", ac::kOperator, bind(handleCreatePreset));
  g.Get("/scenarios/presets/{id}", ac::kViewer, bind(handleGetPreset));
  g.Put("/scenarios/presets/{id}", ac::kOperator, bind(handleUpdatePreset));
  g.Delete("/scenarios/presets/{id}", ac::kOperator, bind(handleDeletePreset));
  g.Post("/scenarios/presets/{id}/run", ac::kOperator, bind(handleRunPreset));
}

}  // namespace slotd::api
