/*
 * Answers the management requests, mostly from a snapshot of the configuration, so that no lock is
 * held during Redis or device work. Controller changes go to deps.controllers, whose refusals are
 * turned into HTTP problems here, while reboots and reachability checks go to deps.outreach. An ID
 * assignment outlives its request: deps.assign records which controller has one running, deps.jobs
 * runs it, and the status and self-test handlers consult the same record.
 */
#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "platform/json.hpp"
#include "platform/log.hpp"
#include "slotd/src/api/handlers.hpp"
#include "slotd/src/api/handlers_manage.hpp"
#include "slotd/src/api/manage_requests.hpp"
#include "slotd/src/app/deps.hpp"
#include "slotd/src/apply/apply.hpp"
#include "slotd/src/config/config_json.hpp"
#include "slotd/src/manage/assign.hpp"
#include "slotd/src/manage/controllers.hpp"
#include "slotd/src/manage/outreach.hpp"
#include "slotd/src/ptl/constants.hpp"
#include "slotd/src/ptl/keys.hpp"

namespace slotd::api {

namespace fa = foundation::api;
namespace log = platform::log;
using platform::Context;
using platform::Expected;
using platform::json::Json;

namespace {

// Gives the handlers a short way to return an Invalid problem: the unexpected value converts to
// Outcome in a return statement.
std::unexpected<fa::Problem> Bad(std::string msg) {
  return std::unexpected(fa::Invalid(std::move(msg)));
}

// Refused answers the refusal of a controller change.
std::unexpected<fa::Problem> Refused(const manage::Refusal& r) {
  // kInvalid leaves the switch and becomes an Invalid problem below. Without a default label, a
  // compiler that checks enum switches can point out a kind added later.
  switch (r.kind) {
    case manage::Refusal::Kind::kNotFound:
      return std::unexpected(fa::NotFound(r.message));
    case manage::Refusal::Kind::kConflict:
      return std::unexpected(fa::Conflict(r.message));
    case manage::Refusal::Kind::kSaveFailed:
      return std::unexpected(fa::Internal(r.message));
    case manage::Refusal::Kind::kInvalid:
      break;
  }
  return Bad(r.message);
}

// Looks at the live configuration under a shared lock instead of copying it, as only a yes or no
// is needed.
bool configured(const Deps& deps, const std::string& ip) {
  std::shared_lock lock(deps.cfg_mu);
  for (const auto& c : deps.cfg.controllers)
    if (c.ip == ip) return true;
  return false;
}

// ---- controllers ----

Outcome handleGetControllers(Deps& deps, Request& req) {
  auto controllers = deps.CfgSnapshot().controllers;
  // The keys follow the order of the controllers, so status[i] below belongs to controllers[i].
  std::vector<std::string> keys;
  for (const auto& c : controllers) keys.push_back(keys::Status(c.ip));
  // Starts as one empty entry per controller and is replaced only by a reply of the same length.
  // If Redis fails, the list is still answered, with each controller shown as offline, and
  // status[i] stays within bounds.
  std::vector<std::optional<std::string>> status(controllers.size());
  if (!keys.empty())
    if (auto r = deps.rdb->MGet(req.ctx, keys); r && r->size() == keys.size()) status = *r;
  Json out = Json::array();
  for (size_t i = 0; i < controllers.size(); ++i) {
    const auto& c = controllers[i];
    Json item = Json::object();
    item["ip"] = c.ip;
    item["port"] = c.port;
    // A zero bound or an empty ID list counts as not set and is left out of the answer instead of
    // being sent as 0 or [].
    if (c.start_id != 0) item["start_id"] = c.start_id;
    if (c.end_id != 0) item["end_id"] = c.end_id;
    if (!c.ids.empty()) item["ids"] = c.ids;
    item["device_type"] = c.device_type;
    bool online = false;
    if (status[i]) {
      // The stored status is read defensively: text that does not parse, a value that is no
      // object, or an "online" that is no boolean leaves the controller offline rather than
      // failing the whole list.
      auto j = platform::json::Parse(*status[i]);
      if (j && j->is_object() && j->contains("online") && (*j)["online"].is_boolean())
        online = (*j)["online"].get<bool>();
    }
    item["online"] = online;
    out.push_back(std::move(item));
  }
  return fa::JSON(200, out);
}

Outcome handleAddController(Deps& deps, Request& req) {
  auto doc = ParseObject(req.body);
  if (!doc) return Bad("invalid json");
  auto c = config::DecodeController(*doc);
  if (!c) return Bad("invalid json");
  auto added = deps.controllers->Add(req.ctx, std::move(*c));
  if (!added) return Refused(added.error());
  // Answers with the controller that Add returned, not with the request body, so the caller sees
  // what was accepted.
  return fa::JSON(201, config::ToJson(*added));
}

Outcome handleUpdateController(Deps& deps, Request& req) {
  const std::string ip = req.Param("ip");
  auto doc = ParseObject(req.body);
  // Carries a failure of either step, parsing the body or decoding the patch, in one value, so
  // that both take the same path below.
  Expected<manage::ControllerPatch> patch =
      doc ? DecodeControllerPatch(*doc)
          : Expected<manage::ControllerPatch>(std::unexpected(doc.error()));
  if (!patch) {
    // An unknown controller answers 404 whatever the body.
    if (!configured(deps, ip))
      return std::unexpected(fa::NotFound(fmt::format("controller {} not found", ip)));
    return Bad("invalid json");
  }
  auto updated = deps.controllers->Update(req.ctx, ip, *patch);
  if (!updated) return Refused(updated.error());
  return fa::JSON(200, config::ToJson(*updated));
}

Outcome handleRemoveController(Deps& deps, Request& req) {
  const std::string ip = req.Param("ip");
  if (auto r = deps.controllers->Remove(req.ctx, ip); !r) return Refused(r.error());
  return fa::JSON(200, Json{{"ip", ip}, {"status", "removed"}});
}

// ---- reboot, reachability, self-test ----

Outcome handleReboot(Deps& deps, Request& req) {
  auto decoded = DecodeRebootRequest(req.body);
  if (!decoded) return Bad(decoded.error().Message());
  const std::vector<std::string> ips = std::move(*decoded);
  const int64_t n = int64_t(ips.size());
  // Demo mode answers like a real reboot, with the same count, but only logs the addresses and
  // never calls outreach.
  if (deps.CfgSnapshot().demo) {
    std::string list;
    for (const auto& ip : ips) list += (list.empty() ? "" : ",") + ip;
    log::Info("reboot (demo, no-op)", {{"ips", list}});
    return fa::JSON(200, Json{{"count", n}, {"status", "started (demo)"}});
  }
  // A false result means that the reboots were not taken on, so the caller gets 429 and may try
  // again later.
  if (!deps.outreach->Reboot(ips))
    return std::unexpected(fa::WithStatus(429, "too many reboot requests in progress"));
  return fa::JSON(200, Json{{"count", n}, {"status", "started"}});
}

Outcome handleAlive(Deps& deps, Request& req) {
  const std::string want = req.Query("ip");
  auto cfg = deps.CfgSnapshot();
  std::vector<config::Controller> selected;
  // Without an ip parameter every controller is selected. An address that is not configured
  // selects none and gives an empty array, where handleCheck answers 404.
  for (const auto& c : cfg.controllers)
    if (want.empty() || c.ip == want) selected.push_back(c);
  // In demo mode all entries start as true and stay so, as nothing is contacted. Otherwise the
  // list is replaced by the result of Alive, which must follow the order of ips because the loop
  // below pairs the two by index.
  std::vector<bool> reachable(selected.size(), cfg.demo);
  if (!cfg.demo && !selected.empty()) {
    std::vector<std::string> ips;
    for (const auto& c : selected) ips.push_back(c.ip);
    reachable = deps.outreach->Alive(ips);
  }
  Json out = Json::array();
  for (size_t i = 0; i < selected.size(); ++i) {
    out.push_back(Json{{"controller_ip", selected[i].ip},
                       {"controller_port", selected[i].port},
                       {"reachable", bool(reachable[i])}});
  }
  return fa::JSON(200, out);
}

Outcome handleCheck(Deps& deps, Request& req) {
  const std::string want = req.Query("ip");
  auto cfg = deps.CfgSnapshot();
  std::vector<config::Controller> selected;
  for (const auto& c : cfg.controllers)
    if (want.empty() || c.ip == want) selected.push_back(c);
  if (!want.empty() && selected.empty())
    return std::unexpected(
        fa::NotFound(fmt::format("Controller {} not exists in configuration", want)));
  static constexpr std::array<std::string_view, 7> kColors{"Red",  "Green", "Blue", "Yellow",
                                                           "Pink", "Cyan",  "White"};
  // A std::mt19937 must not be used by several threads at once, so each thread seeds and keeps its
  // own.
  thread_local std::mt19937 rng{std::random_device{}()};
  for (const auto& c : selected) {
    if (deps.assign.IsRunning(c.ip))
      return std::unexpected(fa::Conflict(fmt::format("assign_ids is running on {}", c.ip)));
    // Drawn once per controller, so that all its units light in the same colour while another
    // controller may show a different one.
    const std::string_view color =
        kColors[std::uniform_int_distribution<size_t>(0, kColors.size() - 1)(rng)];
    if (!cfg.demo) {
      // A controller without a scheduler is passed over entirely: it gets no broadcast and no
      // desired state is applied for its units.
      auto s = deps.schedulers.Get(c.ip);
      if (!s) continue;
      (void)s->SubmitBroadcast(0, {1, 0, ptl::ColorCode(color), 0, 8888, 88},
                               deps.apply->NotDuringAssignment(c.ip));
    }
    // One broadcast to address 0 addresses all units at once, but state is kept per unit, so the
    // same colour and the values 8888 and 88 are applied for each of them as well. In demo mode
    // this is the only step.
    for (int64_t unit : c.AllIDs())
      (void)app::ApplyDesiredState(req.ctx, deps, c.ip, unit, true, 8888, 88, color);
  }
  return fa::JSON(200, Json::object());
}

// ---- ID assignment ----

Outcome handleAssignIDs(Deps& deps, Request& req) {
  auto body = DecodeAssignRequest(req.body);
  if (!body) return Bad(body.error().Message());
  const std::string& ip = body->controller_ip;
  const std::string& command = body->command;
  const int64_t start_from = body->start_from;
  // The iterator found below points into this copy, so it stays valid even if the live
  // configuration changes during the request.
  auto cfg = deps.CfgSnapshot();
  auto it = std::find_if(cfg.controllers.begin(), cfg.controllers.end(),
                         [&](const auto& c) { return c.ip == ip; });
  if (it == cfg.controllers.end())
    return std::unexpected(fa::NotFound(fmt::format("controller {} not found", ip)));
  // Stopping comes before the range check, so it also works on a controller that has no usable
  // range. Stopping when nothing runs is no error and answers "not running".
  if (command == "stop") {
    bool was = deps.assign.Stop(ip);
    return fa::JSON(200, Json{{"status", was ? "stopped" : "not running"}});
  }
  if (command != "start") return Bad("Unknown command");

  // The job offers the IDs of the controller's range; without a range of
  // real unit IDs it would offer the broadcast address and wait for answers
  // that never come.
  if (!config::ValidUnitID(it->start_id) || !config::ValidUnitID(it->end_id) ||
      it->end_id < it->start_id) {
    return Bad(fmt::format(
        "controller {} has no unit ID range to assign (start_id..end_id within 1-247)", ip));
  }
  // The job gets the context of deps.jobs rather than that of the request, since it goes on after
  // the answer is sent. An empty result means that the controller already has a running
  // assignment.
  auto job = deps.assign.Start(ip, deps.jobs.Ctx());
  if (!job)
    return std::unexpected(fa::Conflict(fmt::format("assign_ids already running for {}", ip)));
  manage::AssignRange range{ip, it->start_id, it->end_id};
  // A start_from inside the range moves only the beginning; other values are ignored. With the
  // range 10..20, 15 gives 15..20, while 0 or 25 leaves 10..20. The answer reports the value in
  // use.
  if (start_from > 0 && it->start_id <= start_from && start_from <= it->end_id)
    range.first = start_from;
  if (cfg.demo) {
    deps.jobs.Go([&deps, job = *job, range](const Context&) {
      manage::RunDemoAssignJob(deps.assign, job, range);
    });
  } else {
    auto s = deps.schedulers.Get(ip);
    if (!s) {
      // Start has already marked the controller as running. Without this Finish it would stay so,
      // and later starts would be answered with a conflict.
      deps.assign.Finish(ip, job->id);
      return std::unexpected(fa::NotFound(fmt::format("scheduler for {} not found", ip)));
    }
    // The scheduler, job and range are captured by value because this function's locals are gone
    // when the job runs; only deps is held by reference and must outlive it.
    deps.jobs.Go([&deps, s, job = *job, range](const Context&) {
      manage::RunAssignJob(s, deps.assign, job, range, deps.tuning.assign_id_wait);
    });
  }
  return fa::JSON(200, Json{{"start_from", range.first}, {"status", "started"}});
}

Outcome handleAssignIDsStatus(Deps& deps, Request& req) {
  // An empty controller_ip counts as absent and gives the overall status. A controller that is not
  // configured is reported as "not running", not as an error.
  if (req.HasQuery("controller_ip") && !req.Query("controller_ip").empty()) {
    const std::string ip = req.Query("controller_ip");
    return fa::JSON(200, Json{{"controller_ip", ip},
                              {"status", deps.assign.IsRunning(ip) ? "running" : "not running"}});
  }
  auto ips = deps.assign.RunningIPs();
  if (ips.empty()) return fa::JSON(200, Json{{"status", "not running"}});
  // Sorted so that the answer does not depend on the order in which RunningIPs lists the
  // addresses.
  std::sort(ips.begin(), ips.end());
  return fa::JSON(200, Json{{"controllers", ips}, {"status", "running"}});
}

}  // namespace

void registerManagementRoutes(ac::Routes& g, Deps& deps) {
  g.Get("/controllers", ac::kViewer, bindHandler(deps, handleGetControllers));
  g.Post("/controllers", ac::kAdmin, bindHandler(deps, handleAddController));
  g.Put("/controllers/{ip}", ac::kAdmin, bindHandler(deps, handleUpdateController));
  g.Delete("/controllers/{ip}", ac::kAdmin, bindHandler(deps, handleRemoveController));
  g.Post("/reboot", ac::kAdmin, bindHandler(deps, handleReboot));
  g.Get("/alive", ac::kViewer, bindHandler(deps, handleAlive));
  g.Get("/check", ac::kViewer, bindHandler(deps, handleCheck));
  g.Post("/assign_ids", ac::kAdmin, bindHandler(deps, handleAssignIDs));
  g.Get("/assign_ids/status", ac::kViewer, bindHandler(deps, handleAssignIDsStatus));
}

}  // namespace slotd::api
