// Raw register access for diagnosis: a bounded read and a confirmed write.
// Both bypass the desired state.

#include <fmt/format.h>

#include "paneld/src/api/handlers.hpp"
#include "paneld/src/api/views.hpp"
#include "platform/json.hpp"

namespace paneld::api {

using platform::json::Json;

namespace {

// Counts registers with both ends included: 0 to 199 is the widest read starting at 0, and 0 to
// 200 (201 registers) is refused.
constexpr int64_t kMaxReadRange = 200;

// Checks run from the display to the bounds to the size of the range, so no job reaches the
// display until the request is known to be usable.
Outcome handleReadRegisters(app::Deps& deps, Request& req) {
  const std::string ip = displayParam(req);
  if (auto p = unknownDisplay(deps, ip)) return std::unexpected(*p);
  if (!req.HasQuery("from") || !req.HasQuery("to") || req.Query("from").empty() ||
      req.Query("to").empty())
    return std::unexpected(fa::WithStatus(422, "query params 'from' and 'to' are required"));
  auto from = ParseRegisterAddress(req.Query("from"));
  if (!from)
    return std::unexpected(fa::WithStatus(422, "invalid 'from' value: " + req.Query("from")));
  auto to = ParseRegisterAddress(req.Query("to"));
  if (!to) return std::unexpected(fa::WithStatus(422, "invalid 'to' value: " + req.Query("to")));
  if (*to < *from) return std::unexpected(fa::WithStatus(422, "'from' must be <= 'to'"));
  if (int64_t(*to) - int64_t(*from) + 1 > kMaxReadRange)
    return std::unexpected(
        fa::WithStatus(422, fmt::format("range too large: max {} registers", kMaxReadRange)));
  std::vector<display::RegisterValue> regs;
  // The same deadline limits the job as a whole and the reads inside it, so time spent before the
  // first read shortens what is left for reading.
  const auto deadline = platform::Clock::now() + display::kRouteJobDeadline;
  auto r = deps.mgr->WithClient(
      req.ctx, ip,
      [&](display::Conn& c) -> platform::Expected<void> {
        // The job reports success whatever the single reads gave; only a failure of WithClient
        // itself becomes a 502 or 504. The info route differs, as it fails when no read was
        // answered.
        regs = display::ReadRegisters(c, *from, *to, deadline);
        return {};
      },
      deadline);
  if (!r) return std::unexpected(deviceFailure("failed to read display: ", r.error()));
  Json out = Json::object();
  out["ip"] = ip;
  out["registers"] = RegistersJson(regs);
  return fa::JSON(200, out);
}

// Needs a known display, a valid address, a valid body and "confirm": true, in that order; only
// then is a job started.
Outcome handleWriteRegister(app::Deps& deps, Request& req) {
  const std::string ip = displayParam(req);
  if (auto p = unknownDisplay(deps, ip)) return std::unexpected(*p);
  auto addr = ParseRegisterAddress(req.Param("addr"));
  if (!addr)
    return std::unexpected(fa::WithStatus(422, "invalid register address: " + req.Param("addr")));
  auto body = DecodeRegisterWrite(req.body);
  if (!body) return refused(body.error());
  const uint16_t value = body->value;
  const bool confirm = body->confirm;
  // Answered as a plain JSON result, not as a Problem, because the body carries a "warning" beside
  // the "error".
  if (!confirm) {
    Json out = Json::object();
    out["error"] = "writing registers directly is dangerous; set \"confirm\": true to proceed";
    out["warning"] = "this will write directly to the display hardware register";
    return fa::JSON(422, out);
  }
  uint16_t previous = 0;
  auto r = deps.mgr->WithClient(
      req.ctx, ip,
      [&](display::Conn& c) -> platform::Expected<void> {
        // The old value is read in the same job, just before the write, and is informative only: a
        // failed read does not stop the write and leaves previous at 0. The job's result is that
        // of the write.
        if (auto v = c.ReadRegister(*addr)) previous = *v;
        return c.WriteRegister(*addr, value);
      },
      platform::Clock::now() + display::kRouteJobDeadline);
  if (!r) return std::unexpected(deviceFailure("failed to write register: ", r.error()));
  Json out = Json::object();
  out["address"] = *addr;
  out["value_written"] = value;
  out["previous_value"] = previous;
  return fa::JSON(200, out);
}

}  // namespace

// Reading needs the viewer role, writing the admin role.
void registerDebugRoutes(ac::Routes& g, app::Deps& deps) {
  g.Get("/debug/displays/{ip}/registers", ac::kViewer,
        kBoundary([&deps](Request& req) { return handleReadRegisters(deps, req); }));
  g.Put("/debug/displays/{ip}/registers/{addr}", ac::kAdmin,
        kBoundary([&deps](Request& req) { return handleWriteRegister(deps, req); }));
}

}  // namespace paneld::api
