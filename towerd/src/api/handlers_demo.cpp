// Demo routes: the programs, the running demo, start and stop.

#include "towerd/src/api/body.hpp"
#include "towerd/src/api/handlers.hpp"

namespace towerd::api {

namespace fa = foundation::api;
using platform::json::Json;

namespace {

Outcome handlePrograms(Deps&, Request&) { return fa::JSON(200, Json(demo::Programs())); }

// An engine with no runs gives an empty array rather than null, because out starts as an array.
Outcome handleRunning(Deps& d, Request&) {
  Json out = Json::array();
  for (const auto& s : d.demo->ListRunning())
    out.push_back(Json{
        {"id", s.id}, {"program", s.program}, {"state", s.state}, {"started_at", s.started_at}});
  return fa::JSON(200, out);
}

// A missing or null program reaches Start as an empty string, so Start decides what that means.
// Any other type that is not a string is answered as invalid json before the engine is touched.
Outcome handleRun(Deps& d, Request& req) {
  auto body = ParseBody(req.body, kStateBodyLimit);
  if (!body || !body->is_object()) return std::unexpected(fa::Invalid("invalid json"));
  std::string program;
  if (const Json* p = platform::json::FindCI(*body, "program"); p && !p->is_null()) {
    if (!p->is_string()) return std::unexpected(fa::Invalid("invalid json"));
    program = p->get<std::string>();
  }
  auto id = d.demo->Start(program);
  if (!id) {
    const auto& msg = id.error().Message();
    // The error carries its kind only in its text: the kStartFailed prefix marks an internal
    // failure, and everything else counts as a refusal and is answered as a conflict. Changing
    // that prefix changes the status.
    if (msg.starts_with(demo::kStartFailed)) return std::unexpected(fa::Internal(msg));
    return std::unexpected(fa::Conflict(msg));
  }
  // Counted after Start has succeeded, so refused or failed starts do not raise demo_runs.
  d.collector->IncUsage(req.ctx, "demo_runs");
  return fa::JSON(201, Json{{"status", "running"}, {"run_id", *id}});
}

Outcome handleStop(Deps& d, Request& req) {
  // Each error from Stop is answered as not found, whatever its cause.
  if (auto r = d.demo->Stop(req.Param("runID")); !r)
    return std::unexpected(fa::NotFound(r.error().Message()));
  return fa::JSON(200, Json{{"status", "stopped"}});
}

}  // namespace

void registerDemoRoutes(ac::Routes& g, Deps& d) {
  auto bind = [&d](Route fn) { return Bind(d, fn); };
  g.Get("/demo/programs", ac::kViewer, bind(handlePrograms));
  g.Get("/demo/running", ac::kViewer, bind(handleRunning));
  g.Post("/demo/run", ac::kOperator, bind(handleRun));
  g.Delete("/demo/{runID}", ac::kOperator, bind(handleStop));
}

}  // namespace towerd::api
