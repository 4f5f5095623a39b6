// POST /turn_on, /turn_off, /bulk/turn_on, /bulk/turn_off, /bulk/clear,
// /apply and GET /clear.

#include <fmt/format.h>

#include "foundation/api.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "slotd/src/api/apply.hpp"
#include "slotd/src/api/deps.hpp"
#include "slotd/src/api/fanout.hpp"
#include "slotd/src/api/handlers.hpp"
#include "slotd/src/api/requests.hpp"
#include "slotd/src/bus/scheduler.hpp"
#include "slotd/src/ptl/registers.hpp"

namespace slotd::api {

namespace log = platform::log;
using platform::Context;
using platform::json::Json;

void writeDetail(Response& res, int status, std::string_view message) {
  foundation::api::WriteError(res, status, message, foundation::api::ErrorKey::kDetail);
}

void writeEmpty(Response& res) { foundation::api::WriteJSON(res, 200, Json::object()); }

namespace {

constexpr std::string_view kInvalidJSON = "invalid json";

bool demoMode(const Deps& deps) {
  std::shared_lock lock(deps.cfg_mu);
  return deps.cfg.demo;
}

bool configured(const Deps& deps, std::string_view ip) {
  std::shared_lock lock(deps.cfg_mu);
  for (const auto& c : deps.cfg.controllers)
    if (c.ip == ip) return true;
  return false;
}

std::vector<std::string> configuredIPs(const Deps& deps) {
  std::shared_lock lock(deps.cfg_mu);
  std::vector<std::string> out;
  for (const auto& c : deps.cfg.controllers) out.push_back(c.ip);
  return out;
}

// broadcastClear: the clear write to every unit of the controller.
platform::Expected<void> broadcastClear(bus::Scheduler& s) {
  auto w = ptl::ClearWrite();
  auto r = s.SubmitBroadcast(w.address, std::move(w.values));
  if (!r) return std::unexpected(r.error());
  return {};
}

void turn(Deps& deps, Request& req, Response& res, bool on) {
  auto body = DecodeControllerCommands(req.body);
  if (!body) return writeDetail(res, 400, kInvalidJSON);
  const std::string& ip = body->controller_ip;
  if (!deps.schedulers.Get(ip))
    return writeDetail(res, 404, fmt::format("controller {} not found", ip));
  const Context ctx = Context::Background();
  if (deps.telemetry) deps.telemetry->IncUsage(ctx, on ? "turn_on_calls" : "turn_off_calls");
  for (const auto& c : body->commands) {
    auto r = on ? ApplyDesiredState(ctx, deps, ip, c.unit, true, c.number, c.sub, c.color)
                : ApplyDesiredState(ctx, deps, ip, c.unit, false, 0, 0, "");
    if (!r)
      log::Error(on ? "turn_on apply failed" : "turn_off apply failed",
                 {{"ip", ip}, {"unit", c.unit}, {"error", r.error()}});
  }
  writeEmpty(res);
}

void bulkTurn(Deps& deps, Request& req, Response& res, bool on) {
  auto body = DecodeMultiControllerCommands(req.body);
  if (!body) return writeDetail(res, 400, kInvalidJSON);
  const Context ctx = Context::Background();
  FanOut(body->controllers.size(), [&](size_t i) {
    const auto& entry = body->controllers[i];
    for (const auto& c : entry.commands) {
      if (on)
        (void)ApplyDesiredState(ctx, deps, entry.controller_ip, c.unit, true, c.number, c.sub,
                                c.color);
      else
        (void)ApplyDesiredState(ctx, deps, entry.controller_ip, c.unit, false, 0, 0, "");
    }
  });
  writeEmpty(res);
}

}  // namespace

platform::Expected<void> clearController(const Context& ctx, Deps& deps, std::string_view ip) {
  if (deps.assign.IsRunning(ip)) return platform::Fail("assign_ids is running on this controller");
  if (!demoMode(deps)) {
    if (auto s = deps.schedulers.Get(ip)) {
      if (auto r = broadcastClear(*s); !r)
        log::Error("clear failed", {{"ip", std::string(ip)}, {"error", r.error()}});
    }
  }
  resetControllerState(ctx, *deps.rdb, deps.CfgSnapshot(), ip);
  return {};
}

void handleTurnOn(Deps& deps, Request& req, Response& res) { turn(deps, req, res, true); }
void handleTurnOff(Deps& deps, Request& req, Response& res) { turn(deps, req, res, false); }
void handleBulkTurnOn(Deps& deps, Request& req, Response& res) { bulkTurn(deps, req, res, true); }
void handleBulkTurnOff(Deps& deps, Request& req, Response& res) { bulkTurn(deps, req, res, false); }

void handleClear(Deps& deps, Request& req, Response& res) {
  const Context ctx = Context::Background();
  const std::string ip = req.Query("ip");
  if (!ip.empty()) {
    if (!configured(deps, ip))
      return writeDetail(res, 404, fmt::format("controller {} not found", ip));
    if (auto r = clearController(ctx, deps, ip); !r)
      return writeDetail(res, 409, r.error().Message());
    return writeEmpty(res);
  }
  for (const auto& each : configuredIPs(deps)) (void)clearController(ctx, deps, each);
  writeEmpty(res);
}

void handleBulkClear(Deps& deps, Request& req, Response& res) {
  auto body = DecodeControllerClearRequest(req.body);
  if (!body) return writeDetail(res, 400, kInvalidJSON);
  const Context ctx = Context::Background();
  const bool demo = demoMode(deps);
  FanOut(body->controller_ips.size(), [&](size_t i) {
    const std::string& ip = body->controller_ips[i];
    if (!demo) {
      if (auto s = deps.schedulers.Get(ip)) (void)broadcastClear(*s);
    }
    resetControllerState(ctx, *deps.rdb, deps.CfgSnapshot(), ip);
  });
  writeEmpty(res);
}

void handleApply(Deps& deps, Request& req, Response& res) {
  auto body = DecodeApplyRequest(req.body);
  if (!body) return writeDetail(res, 400, kInvalidJSON);
  const Context ctx = Context::Background();
  if (deps.telemetry) deps.telemetry->IncUsage(ctx, "apply_calls");
  std::vector<ApplyControllerResult> results(body->controllers.size());
  FanOut(body->controllers.size(), [&](size_t i) {
    const auto& entry = body->controllers[i];
    results[i] = applyController(ctx, deps, entry.controller_ip, entry.sequence, entry.units);
  });
  Json list = Json::array();
  for (const auto& r : results) list.push_back(ToJson(r));
  Json out = Json::object();
  out["controllers"] = std::move(list);
  foundation::api::WriteJSON(res, 200, out);
}

}  // namespace slotd::api
