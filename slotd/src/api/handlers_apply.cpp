// POST /turn_on, /turn_off, /bulk/turn_on, /bulk/turn_off, /bulk/clear,
// /apply and GET /clear. Colours are checked before anything is written.

#include <fmt/format.h>

#include <optional>

#include "foundation/api.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/parallel.hpp"
#include "slotd/src/api/handlers.hpp"
#include "slotd/src/api/requests.hpp"
#include "slotd/src/app/deps.hpp"
#include "slotd/src/apply/apply.hpp"
#include "slotd/src/ptl/constants.hpp"

namespace slotd::api {

namespace fa = foundation::api;
namespace log = platform::log;
using platform::Context;
using platform::json::Json;

platform::http::Response Empty() { return fa::JSON(200, Json::object()); }

namespace {

constexpr std::string_view kInvalidJSON = "invalid json";

// Compares the address as exact text against the live configuration, under the shared lock.
bool configured(const Deps& deps, std::string_view ip) {
  std::shared_lock lock(deps.cfg_mu);
  for (const auto& c : deps.cfg.controllers)
    if (c.ip == ip) return true;
  return false;
}

// Returns copies, so the caller can work through the controllers without holding the configuration
// lock.
std::vector<std::string> configuredIPs(const Deps& deps) {
  std::shared_lock lock(deps.cfg_mu);
  std::vector<std::string> out;
  for (const auto& c : deps.cfg.controllers) out.push_back(c.ip);
  return out;
}

// One unit that could not be written, as the answer lists it.
struct Failure {
  std::string controller_ip;
  int64_t unit = 0;
  std::string error;
};

// Written answers 200 as before, with the failed writes listed:
// {"failed": [{"controller_ip", "unit", "error"}, ...]}, or {} when every
// write went through. Callers that only look at the status keep working.
platform::http::Response Written(const std::vector<Failure>& failed) {
  if (failed.empty()) return Empty();
  Json list = Json::array();
  for (const auto& f : failed)
    list.push_back(Json{{"controller_ip", f.controller_ip}, {"unit", f.unit}, {"error", f.error}});
  return fa::JSON(200, Json{{"failed", std::move(list)}});
}

// applyCommands applies the commands of one controller in order and stops
// at the first one found with the context ended (the service is stopping);
// the failures in command order.
std::vector<Failure> applyCommands(const Context& ctx, Deps& deps, const std::string& ip,
                                   const std::vector<Command>& commands, bool on,
                                   bool log_failures) {
  // A failed command is noted and the loop goes on, so one bad unit does not keep the later ones
  // from being tried.
  std::vector<Failure> failed;
  for (const auto& c : commands) {
    if (ctx.Done()) break;
    // Switching off passes zero for number and sub and an empty colour, whatever the command
    // carried.
    auto r = on ? app::ApplyDesiredState(ctx, deps, ip, c.unit, true, c.number, c.sub, c.color)
                : app::ApplyDesiredState(ctx, deps, ip, c.unit, false, 0, 0, "");
    if (r) continue;
    if (log_failures)
      log::Error(on ? "turn_on apply failed" : "turn_off apply failed",
                 {{"ip", ip}, {"unit", c.unit}, {"error", r.error()}});
    failed.push_back({ip, c.unit, r.error().Message()});
  }
  return failed;
}

// Serves both single-controller routes. Every check that can refuse the request comes before the
// usage count and the first write, so refused requests are not counted. Once the writes begin,
// failures no longer change the status; they are listed in a 200 answer.
Outcome turn(Deps& deps, Request& req, bool on) {
  auto body = DecodeControllerCommands(req.body);
  if (!body) return std::unexpected(fa::Invalid(std::string(kInvalidJSON)));
  // Switching off ignores the colours sent along.
  if (auto r = on ? NormalizeColors(*body) : platform::Expected<void>{}; !r)
    return std::unexpected(fa::Invalid(r.error().Message()));
  const std::string& ip = body->controller_ip;
  // Asks the scheduler table, not the configuration as handleClear does, because the writes go
  // through the controller's scheduler.
  if (!deps.schedulers.Get(ip))
    return std::unexpected(fa::NotFound(fmt::format("controller {} not found", ip)));
  // Telemetry is optional. The count goes up once per request, however many commands it holds.
  if (deps.telemetry) deps.telemetry->IncUsage(req.ctx, on ? "turn_on_calls" : "turn_off_calls");
  return Written(applyCommands(req.ctx, deps, ip, body->commands, on, true));
}

// Runs the controllers in parallel, but the commands of one controller stay in order. Unlike turn,
// it does not look up the scheduler first, so no controller is answered with not found here;
// whatever ApplyDesiredState reports joins the list of failures. Failures are not logged and the
// call is not counted in telemetry.
Outcome bulkTurn(Deps& deps, Request& req, bool on) {
  auto body = DecodeMultiControllerCommands(req.body);
  if (!body) return std::unexpected(fa::Invalid(std::string(kInvalidJSON)));
  if (auto r = on ? NormalizeColors(*body) : platform::Expected<void>{}; !r)
    return std::unexpected(fa::Invalid(r.error().Message()));
  // One slot per controller, sized before the parallel part. Each call writes only its own slot,
  // so no lock is needed.
  std::vector<std::vector<Failure>> failed(body->controllers.size());
  platform::ParallelFor(body->controllers.size(), [&](size_t i) {
    const auto& entry = body->controllers[i];
    failed[i] = applyCommands(req.ctx, deps, entry.controller_ip, entry.commands, on, false);
  });
  // Joining the slots by index keeps the order of the request: one failure on the first controller
  // and two on the second are listed in that order, whichever finished first.
  std::vector<Failure> all;
  for (auto& f : failed) all.insert(all.end(), f.begin(), f.end());
  return Written(all);
}

}  // namespace

Outcome handleTurnOn(Deps& deps, Request& req) { return turn(deps, req, true); }
Outcome handleTurnOff(Deps& deps, Request& req) { return turn(deps, req, false); }
Outcome handleBulkTurnOn(Deps& deps, Request& req) { return bulkTurn(deps, req, true); }
Outcome handleBulkTurnOff(Deps& deps, Request& req) { return bulkTurn(deps, req, false); }

// With an ip, an unknown controller or a failed clear is reported as a problem. Without one, every
// configured controller is tried and single failures are dropped, so the answer is {} either way.
Outcome handleClear(Deps& deps, Request& req) {
  const std::string ip = req.Query("ip");
  if (!ip.empty()) {
    if (!configured(deps, ip))
      return std::unexpected(fa::NotFound(fmt::format("controller {} not found", ip)));
    if (auto r = deps.apply->Clear(req.ctx, ip); !r)
      return std::unexpected(fa::Conflict(r.error().Message()));
    return Empty();
  }
  // The loop runs over a copy of the addresses, so the configuration lock is not held during any
  // Clear, and a controller configured meanwhile is not included.
  for (const auto& each : configuredIPs(deps)) {
    if (req.ctx.Done()) break;
    (void)deps.apply->Clear(req.ctx, each);
  }
  return Empty();
}

Outcome handleBulkClear(Deps& deps, Request& req) {
  auto body = DecodeControllerClearRequest(req.body);
  if (!body) return std::unexpected(fa::Invalid(std::string(kInvalidJSON)));
  // A clear is one broadcast to unit 0, which is what a failure names.
  std::vector<std::optional<Failure>> failed(body->controller_ips.size());
  // Each call fills at most its own slot; a slot left empty means there is no failure to list for
  // that controller.
  platform::ParallelFor(body->controller_ips.size(), [&](size_t i) {
    const std::string& ip = body->controller_ips[i];
    if (req.ctx.Done()) return;
    auto s = deps.schedulers.Get(ip);
    // A controller without a scheduler becomes an entry in the failed list instead of refusing the
    // request, so the others are still cleared.
    auto r = s ? deps.apply->BroadcastClear(*s)
               : platform::Fail(fmt::format("controller {} not found", ip));
    if (!r) failed[i] = Failure{ip, ptl::kBroadcastUnit, r.error().Message()};
    deps.apply->ResetController(req.ctx, ip);
  });
  std::vector<Failure> all;
  // Empty slots are skipped, which leaves the failures in the order of the request.
  for (auto& f : failed)
    if (f) all.push_back(std::move(*f));
  return Written(all);
}

// One bad colour refuses the whole request before any controller is touched. After that the status
// is 200, and the outcome of each controller is found in its own result.
Outcome handleApply(Deps& deps, Request& req) {
  auto body = DecodeApplyRequest(req.body);
  if (!body) return std::unexpected(fa::Invalid(std::string(kInvalidJSON)));
  if (auto r = NormalizeColors(*body); !r) return std::unexpected(fa::Invalid(r.error().Message()));
  if (deps.telemetry) deps.telemetry->IncUsage(req.ctx, "apply_calls");
  // Results are stored by index, so the answer lists one per requested controller, in request
  // order, although they finish in any order.
  std::vector<apply::ApplyControllerResult> results(body->controllers.size());
  platform::ParallelFor(body->controllers.size(), [&](size_t i) {
    const auto& entry = body->controllers[i];
    results[i] =
        deps.apply->ApplyController(req.ctx, entry.controller_ip, entry.sequence, entry.units);
  });
  // Starting from an explicit array makes a request without controllers answer with an empty list.
  Json list = Json::array();
  for (const auto& r : results) list.push_back(apply::ToJson(r));
  Json out = Json::object();
  out["controllers"] = std::move(list);
  return fa::JSON(200, out);
}

}  // namespace slotd::api
