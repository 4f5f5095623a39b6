#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <thread>

#include "foundation/config_decode.hpp"
#include "platform/http_client.hpp"
#include "platform/ipaddr.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/parallel.hpp"
#include "slotd/src/api/handlers.hpp"
#include "slotd/src/api/handlers_manage.hpp"
#include "slotd/src/app/deps.hpp"
#include "slotd/src/app/device_wiring.hpp"
#include "slotd/src/apply/apply.hpp"
#include "slotd/src/config/config_json.hpp"
#include "slotd/src/demo/seed.hpp"
#include "slotd/src/manage/assign.hpp"
#include "slotd/src/manage/probe.hpp"
#include "slotd/src/ptl/constants.hpp"
#include "slotd/src/ptl/keys.hpp"

namespace slotd::api {

namespace fa = foundation::api;
namespace fc = foundation::config;
namespace log = platform::log;
using platform::Context;
using platform::Expected;
using platform::json::Json;

namespace {

std::string IDRangeError(int64_t id) {
  return fmt::format("PTL id {} вне допустимого диапазона 1-247", id);
}
constexpr std::string_view kEndBeforeStart = "end_id must be >= start_id";

std::unexpected<fa::Problem> Bad(std::string msg) {
  return std::unexpected(fa::Invalid(std::move(msg)));
}

// The first ID of the list outside 1..247.
std::optional<int64_t> FirstBadID(const std::vector<int64_t>& ids) {
  for (int64_t id : ids)
    if (!config::ValidUnitID(id)) return id;
  return std::nullopt;
}

// Range rules of a controller addressed by its range: a start of 0 or less
// becomes 1, an end beyond 247 becomes 247, an end before the start is
// refused.
Expected<void> NormaliseRange(int64_t& start, int64_t& end) {
  if (start <= 0) start = 1;
  if (end > config::kMaxUnitID) end = config::kMaxUnitID;
  if (end < start) return platform::Fail(std::string(kEndBeforeStart));
  return {};
}

Expected<Json> ParseObject(std::string_view body) {
  auto doc = platform::json::Parse(body);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return platform::Fail("not an object");
  return std::move(*doc);
}

// Member looks a key up without regard to case, as the decoders do; null
// counts as absent.
const Json* Member(const Json& obj, std::string_view key) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() == key.size() && std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return it->is_null() ? nullptr : &*it;
    }
  }
  return nullptr;
}

void DeleteUnitKeys(const Context& ctx, Deps& deps, const std::string& ip,
                    const std::vector<int64_t>& units) {
  for (int64_t u : units) {
    (void)deps.rdb->Del(ctx, {keys::Actual(ip, u), keys::SoftPress(ip, u), keys::Health(ip, u)});
  }
}

void SaveControllersLogged(Deps& deps) {
  std::lock_guard save(deps.save_mu);
  auto cfg = deps.CfgSnapshot();
  if (auto r = config::SaveControllers(cfg.config_path, cfg.controllers); !r)
    log::Error("failed to persist controllers", {{"error", r.error().Message()}});
}

// ---- controllers ----

Outcome handleGetControllers(Deps& deps, Request& req) {
  auto controllers = deps.CfgSnapshot().controllers;
  std::vector<std::string> keys;
  for (const auto& c : controllers) keys.push_back(keys::Status(c.ip));
  std::vector<std::optional<std::string>> status(controllers.size());
  if (!keys.empty())
    if (auto r = deps.rdb->MGet(req.ctx, keys); r && r->size() == keys.size()) status = *r;
  Json out = Json::array();
  for (size_t i = 0; i < controllers.size(); ++i) {
    const auto& c = controllers[i];
    Json item = Json::object();
    item["ip"] = c.ip;
    item["port"] = c.port;
    if (c.start_id != 0) item["start_id"] = c.start_id;
    if (c.end_id != 0) item["end_id"] = c.end_id;
    if (!c.ids.empty()) item["ids"] = c.ids;
    item["device_type"] = c.device_type;
    bool online = false;
    if (status[i]) {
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
  c->webhooks.clear();
  if (!platform::IsIPAddress(c->ip)) return Bad("invalid IP address");
  if (c->port <= 0) c->port = config::kDefaultModbusPort;
  if (!c->ids.empty()) {
    if (auto bad = FirstBadID(c->ids)) return Bad(IDRangeError(*bad));
  } else if (auto r = NormaliseRange(c->start_id, c->end_id); !r) {
    return Bad(r.error().Message());
  }
  if (c->device_type.empty()) c->device_type = config::kDefaultDeviceType;
  {
    std::unique_lock lock(deps.cfg_mu);
    for (const auto& have : deps.cfg.controllers)
      if (have.ip == c->ip)
        return std::unexpected(fa::Conflict(fmt::format("controller {} already exists", c->ip)));
    deps.cfg.controllers.push_back(*c);
  }
  auto scheduler = app::NewScheduler(deps, c->ip);
  deps.schedulers.Set(c->ip, scheduler);
  deps.scheduler_loops.Go(scheduler);
  (void)deps.pool->AddController({c->ip, c->port});
  if (deps.CfgSnapshot().demo) demo::InitDemoState(req.ctx, *deps.rdb, {*c});
  SaveControllersLogged(deps);
  log::Info("controller added", {{"ip", c->ip}, {"units", int64_t(c->AllIDs().size())}});
  return fa::JSON(201, config::ToJson(*c));
}

Outcome handleUpdateController(Deps& deps, Request& req) {
  const std::string ip = req.Param("ip");
  auto notFound = [&] {
    return std::unexpected(fa::NotFound(fmt::format("controller {} not found", ip)));
  };
  auto doc = ParseObject(req.body);
  // Which members were sent decides what changes; their types are checked
  // by decoding them into a scratch record.
  std::optional<config::Controller> sent;
  if (doc) {
    if (auto d = config::DecodeController(*doc)) sent = std::move(*d);
  }
  const Json* ids = doc ? Member(*doc, "ids") : nullptr;
  const bool start_sent = doc && Member(*doc, "start_id");
  const bool end_sent = doc && Member(*doc, "end_id");
  const Json* webhooks = doc ? Member(*doc, "webhooks") : nullptr;

  config::Controller updated;
  std::vector<int64_t> old_units;
  {
    std::unique_lock lock(deps.cfg_mu);
    auto it = std::find_if(deps.cfg.controllers.begin(), deps.cfg.controllers.end(),
                           [&](const config::Controller& c) { return c.ip == ip; });
    if (it == deps.cfg.controllers.end()) return notFound();
    if (!sent) return Bad("invalid json");
    config::Controller next = *it;
    // Validate everything before changing anything.
    const bool to_list = ids && !sent->ids.empty();
    if (to_list) {
      if (auto bad = FirstBadID(sent->ids)) return Bad(IDRangeError(*bad));
      next.ids = sent->ids;
      next.start_id = 0;
      next.end_id = 0;
    } else if (start_sent || end_sent || ids) {
      // Range addressing only when a range member was sent (or the ID list
      // was emptied); an update of other members keeps the ID list.
      int64_t start = start_sent && sent->start_id > 0 ? sent->start_id : next.start_id;
      int64_t end = end_sent && sent->end_id > 0 ? sent->end_id : next.end_id;
      if (auto r = NormaliseRange(start, end); !r) return Bad(r.error().Message());
      next.start_id = start;
      next.end_id = end;
      next.ids.clear();
    }
    if (sent->port > 0) next.port = sent->port;
    if (!sent->device_type.empty()) next.device_type = sent->device_type;
    if (webhooks) next.webhooks = sent->webhooks;
    old_units = it->AllIDs();
    *it = next;
    updated = std::move(next);
  }
  const auto new_units = updated.AllIDs();
  std::vector<int64_t> gone;
  for (int64_t u : old_units)
    if (std::find(new_units.begin(), new_units.end(), u) == new_units.end()) gone.push_back(u);
  DeleteUnitKeys(req.ctx, deps, ip, gone);
  if (deps.CfgSnapshot().demo) demo::InitDemoState(req.ctx, *deps.rdb, {updated});
  {
    std::lock_guard save(deps.save_mu);
    auto cfg = deps.CfgSnapshot();
    if (auto r = config::SaveConfig(cfg.config_path, cfg); !r)
      log::Error("save config failed", {{"error", r.error().Message()}});
  }
  log::Info("controller updated", {{"ip", ip}});
  return fa::JSON(200, config::ToJson(updated));
}

Outcome handleRemoveController(Deps& deps, Request& req) {
  const std::string ip = req.Param("ip");
  config::Controller removed;
  {
    std::unique_lock lock(deps.cfg_mu);
    auto& cs = deps.cfg.controllers;
    auto it = std::find_if(cs.begin(), cs.end(), [&](const auto& c) { return c.ip == ip; });
    if (it == cs.end())
      return std::unexpected(fa::NotFound(fmt::format("controller {} not found", ip)));
    removed = std::move(*it);
    cs.erase(it);
  }
  deps.schedulers.Erase(ip);
  deps.scheduler_loops.Stop(ip);
  deps.pool->RemoveController(ip);
  DeleteUnitKeys(req.ctx, deps, ip, removed.AllIDs());
  (void)deps.rdb->Del(req.ctx, {keys::AppliedSeq(ip), keys::Status(ip)});
  SaveControllersLogged(deps);
  log::Info("controller removed", {{"ip", ip}});
  return fa::JSON(200, Json{{"ip", ip}, {"status", "removed"}});
}

// ---- reboot, reachability, self-test ----

constexpr size_t kMaxRebootAddresses = 1000;

Outcome handleReboot(Deps& deps, Request& req) {
  auto doc = ParseObject(req.body);
  if (!doc) return Bad("invalid json");
  std::vector<std::string> ips;
  if (const Json* v = Member(*doc, "ips")) {
    auto list = fc::DecodeList<std::string>(*v, fc::DecodeString);
    if (!list) return Bad("invalid json");
    ips = std::move(*list);
  }
  // The address becomes the host of the request URL: only a literal address
  // may, so no caller can point the request at another host or path.
  for (const auto& ip : ips)
    if (!platform::IsIPAddress(ip)) return Bad("invalid IP address");
  // Every address costs a background request: one call may not start an
  // unbounded number of them.
  if (ips.size() > kMaxRebootAddresses)
    return Bad(fmt::format("too many IP addresses (at most {})", kMaxRebootAddresses));
  const int64_t n = int64_t(ips.size());
  if (deps.CfgSnapshot().demo) {
    std::string list;
    for (const auto& ip : ips) list += (list.empty() ? "" : ",") + ip;
    log::Info("reboot (demo, no-op)", {{"ips", list}});
    return fa::JSON(200, Json{{"count", n}, {"status", "started (demo)"}});
  }
  for (const auto& ip : ips) {
    deps.jobs.Go([ip](const Context& ctx) {
      const std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
      auto r = platform::http::Get(ctx, "http://" + host + "/login.cgi?restart",
                                   std::chrono::seconds(5));
      if (!r) {
        log::Error("reboot failed", {{"ip", ip}, {"error", r.error().Message()}});
      } else {
        log::Info("reboot sent", {{"ip", ip}});
      }
    });
  }
  return fa::JSON(200, Json{{"count", n}, {"status", "started"}});
}

Outcome handleAlive(Deps& deps, Request& req) {
  const std::string want = req.Query("ip");
  auto cfg = deps.CfgSnapshot();
  std::vector<config::Controller> selected;
  for (const auto& c : cfg.controllers)
    if (want.empty() || c.ip == want) selected.push_back(c);
  std::vector<char> reachable(selected.size(), cfg.demo ? 1 : 0);
  if (!cfg.demo && !selected.empty()) {
    // One probe per controller at the same time: each waits up to 2 s.
    std::vector<std::thread> probes;
    for (size_t i = 0; i < selected.size(); ++i)
      probes.emplace_back([&, i] { reachable[i] = manage::Ping(selected[i].ip) ? 1 : 0; });
    for (auto& t : probes) t.join();
  }
  Json out = Json::array();
  for (size_t i = 0; i < selected.size(); ++i) {
    out.push_back(Json{{"controller_ip", selected[i].ip},
                       {"controller_port", selected[i].port},
                       {"reachable", reachable[i] != 0}});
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
  thread_local std::mt19937 rng{std::random_device{}()};
  for (const auto& c : selected) {
    if (deps.assign.IsRunning(c.ip))
      return std::unexpected(fa::Conflict(fmt::format("assign_ids is running on {}", c.ip)));
    const std::string_view color =
        kColors[std::uniform_int_distribution<size_t>(0, kColors.size() - 1)(rng)];
    if (!cfg.demo) {
      auto s = deps.schedulers.Get(c.ip);
      if (!s) continue;
      (void)s->SubmitBroadcast(0, {1, 0, ptl::ColorCode(color), 0, 8888, 88},
                               apply::NotDuringAssignment(deps, c.ip));
    }
    for (int64_t unit : c.AllIDs())
      (void)apply::ApplyDesiredState(req.ctx, deps, c.ip, unit, true, 8888, 88, color);
  }
  return fa::JSON(200, Json::object());
}

// ---- ID assignment ----

Outcome handleAssignIDs(Deps& deps, Request& req) {
  auto doc = ParseObject(req.body);
  if (!doc) return Bad("invalid json");
  std::string ip, command;
  int64_t start_from = 0;
  {
    auto str = [&](std::string_view key, std::string& out) -> bool {
      const Json* v = Member(*doc, key);
      if (!v) return true;
      auto d = fc::DecodeString(*v);
      if (!d) return false;
      out = *d;
      return true;
    };
    if (!str("controller_ip", ip) || !str("command", command)) return Bad("invalid json");
    if (const Json* v = Member(*doc, "start_from")) {
      auto d = fc::DecodeInt(*v);
      if (!d) return Bad("invalid json");
      start_from = *d;
    }
  }
  auto cfg = deps.CfgSnapshot();
  auto it = std::find_if(cfg.controllers.begin(), cfg.controllers.end(),
                         [&](const auto& c) { return c.ip == ip; });
  if (it == cfg.controllers.end())
    return std::unexpected(fa::NotFound(fmt::format("controller {} not found", ip)));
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
  auto job = deps.assign.Start(ip, deps.jobs.Ctx());
  if (!job)
    return std::unexpected(fa::Conflict(fmt::format("assign_ids already running for {}", ip)));
  manage::AssignRange range{ip, it->start_id, it->end_id};
  if (start_from > 0 && it->start_id <= start_from && start_from <= it->end_id)
    range.first = start_from;
  if (cfg.demo) {
    deps.jobs.Go([&deps, job = *job, range](const Context&) {
      manage::RunDemoAssignJob(deps.assign, job, range);
    });
  } else {
    auto s = deps.schedulers.Get(ip);
    if (!s) {
      deps.assign.Finish(ip, job->id);
      return std::unexpected(fa::NotFound(fmt::format("scheduler for {} not found", ip)));
    }
    deps.jobs.Go([&deps, s, job = *job, range](const Context&) {
      manage::RunAssignJob(s, deps.assign, job, range, deps.tuning.assign_id_wait);
    });
  }
  return fa::JSON(200, Json{{"start_from", range.first}, {"status", "started"}});
}

Outcome handleAssignIDsStatus(Deps& deps, Request& req) {
  if (req.HasQuery("controller_ip") && !req.Query("controller_ip").empty()) {
    const std::string ip = req.Query("controller_ip");
    return fa::JSON(200, Json{{"controller_ip", ip},
                              {"status", deps.assign.IsRunning(ip) ? "running" : "not running"}});
  }
  auto ips = deps.assign.RunningIPs();
  if (ips.empty()) return fa::JSON(200, Json{{"status", "not running"}});
  std::sort(ips.begin(), ips.end());
  return fa::JSON(200, Json{{"controllers", ips}, {"status", "running"}});
}

}  // namespace

void registerManagementRoutes(platform::http::RouteGroup& g, Deps& deps) {
  g.Get("/controllers", bindHandler(deps, handleGetControllers));
  g.Post("/controllers", bindHandler(deps, handleAddController));
  g.Put("/controllers/{ip}", bindHandler(deps, handleUpdateController));
  g.Delete("/controllers/{ip}", bindHandler(deps, handleRemoveController));
  g.Post("/reboot", bindHandler(deps, handleReboot));
  g.Get("/alive", bindHandler(deps, handleAlive));
  g.Get("/check", bindHandler(deps, handleCheck));
  g.Post("/assign_ids", bindHandler(deps, handleAssignIDs));
  g.Get("/assign_ids/status", bindHandler(deps, handleAssignIDsStatus));
}

}  // namespace slotd::api
