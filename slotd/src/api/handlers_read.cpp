// The read routes: the button-event log, statistics and their reset, unit
// health per controller and per unit, a unit's device information read
// over the bus, and the task history.

#include <charconv>

#include <fmt/format.h>

#include "foundation/api.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/redis.hpp"
#include "slotd/src/api/handlers.hpp"
#include "slotd/src/api/handlers_tasks.hpp"
#include "slotd/src/app/deps.hpp"
#include "slotd/src/ptl/conn.hpp"
#include "slotd/src/ptl/constants.hpp"
#include "slotd/src/ptl/keys.hpp"
#include "slotd/src/ptl/records.hpp"
#include "slotd/src/scenario/engine.hpp"

namespace slotd::api {

namespace fa = foundation::api;
namespace log = platform::log;
using platform::Context;
using platform::json::Json;

namespace {

// Answers queries from three sources: Redis holds the event log, counters, health records and task
// history, the shared configuration says which controllers exist, and the bus gives a unit's
// device information. Each handler takes Deps and a Request and returns either a JSON answer or a
// problem; registerReadRoutes binds them to their paths. The small helpers above the handlers turn
// stream entries, hashes and health records into JSON. Stored text that does not parse is skipped,
// counted as 0 or replaced by defaults, so one bad record does not fail a whole answer. One
// handler writes: it deletes the counters.
constexpr std::string_view kInvalidUnit = "invalid unit";
constexpr size_t kTopLimit = 20;

// The whole text must be a decimal number that fits in int64_t: "12x", an empty string and an
// overflowing value all give nullopt. from_chars accepts a leading minus but no plus, so a plus is
// removed first.
std::optional<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A missing, malformed, zero or negative "count" falls back, so callers can rely on a result of at
// least 1 as long as their fallback is positive.
int64_t countParam(const Request& req, int64_t fallback) {
  auto n = parseInt(req.Query("count"));
  return n && *n > 0 ? *n : fallback;
}

// streamEntries: {"id", "data"} with the stored JSON embedded; entries
// without a "data" field holding JSON are skipped.
Json streamEntries(const std::vector<platform::redis::StreamEntry>& entries) {
  Json out = Json::array();
  for (const auto& e : entries)
    for (const auto& [field, value] : e.fields) {
      if (field != "data") continue;
      // The field holds JSON as text; parsing it first makes "data" a nested value in the answer
      // instead of an escaped string.
      if (auto doc = platform::json::Parse(value); doc)
        out.push_back(Json{{"id", e.id}, {"data", std::move(*doc)}});
      // One entry gives at most one element: the search ends at the first "data" field, whether or
      // not it parsed.
      break;
    }
  return out;
}

// Reads from "since" to the end of the stream in ascending order, then keeps the newest entries,
// so the answer runs oldest to newest.
Outcome handleGetEvents(Deps& deps, Request& req) {
  const size_t count = size_t(countParam(req, 100));
  std::string since = req.Query("since");
  if (since.empty()) since = "0";
  auto entries = deps.rdb->XRange(req.ctx, keys::kEventsStream, since, "+");
  if (!entries) return std::unexpected(fa::Internal(entries.error().Message()));
  // The surplus is cut from the front, where the oldest entries are: with 250 entries and a count
  // of 100, the first 150 go. The size check keeps the unsigned subtraction from wrapping.
  if (entries->size() > count) entries->erase(entries->begin(), entries->end() - long(count));
  return fa::JSON(200, streamEntries(*entries));
}

// Walks the stream backwards, so unlike the event log the newest entry comes first, and the count
// goes into the Redis call instead of being applied afterwards. "-" is the lowest possible ID,
// meaning no lower bound.
Outcome handleTaskHistory(Deps& deps, Request& req) {
  const int64_t count = countParam(req, 50);
  std::string since = req.Query("since");
  if (since.empty()) since = "-";
  auto entries = deps.rdb->XRevRange(req.ctx, scenario::kHistoryStream, "+", since, count);
  if (!entries) return std::unexpected(fa::Internal(entries.error().Message()));
  return fa::JSON(200, streamEntries(*entries));
}

// The order is fixed: handleGetStats picks the hashes by position, 0 for activations up to 6 for
// hourly. A new key belongs at the end, and handleResetStats will then delete it too.
constexpr std::string_view kStatsHashes[] = {
    keys::kStatsActivations, keys::kStatsDeactivations, keys::kStatsButtons, keys::kStatsColors,
    keys::kStatsControllers, keys::kStatsDaily,         keys::kStatsHourly};

using Hash = std::vector<std::pair<std::string, std::string>>;

// Hash values arrive as text; one that is not a number counts as 0, so it adds nothing to a total
// and ranks below the positive counts.
int64_t countOf(const std::string& v) { return parseInt(v).value_or(0); }

int64_t sum(const Hash& h) {
  int64_t total = 0;
  for (const auto& [k, v] : h) total += countOf(v);
  return total;
}

// sortedStats ranks the fields by count, largest first; equal counts keep
// the order in which the hash was walked.
Json sortedStats(const Hash& h, size_t limit) {
  std::vector<std::pair<std::string, int64_t>> pairs;
  for (const auto& [k, v] : h) pairs.emplace_back(k, countOf(v));
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  // The cut comes after the sort, so what is dropped are the lowest counts. The check matters
  // because resize would otherwise pad a short list with empty pairs.
  if (pairs.size() > limit) pairs.resize(limit);
  Json out = Json::array();
  for (const auto& [k, n] : pairs) out.push_back(Json{{"count", n}, {"key", k}});
  return out;
}

// The values stay strings as stored, so a count of 12 appears as "12" here, while the totals and
// rankings carry numbers.
Json object(const Hash& h) {
  Json o = Json::object();
  for (const auto& [k, v] : h) o[k] = v;
  return o;
}

Outcome handleGetStats(Deps& deps, Request& req) {
  std::vector<Hash> h;
  for (auto key : kStatsHashes) {
    auto m = deps.rdb->HGetAll(req.ctx, key);
    // The slot is added before the read is checked: a hash that could not be read stays empty, and
    // the later ones keep the positions used below.
    h.emplace_back();
    if (m) h.back().assign(m->begin(), m->end());
  }
  const Hash &acts = h[0], &deacts = h[1], &buttons = h[2];
  Json out = {{"colors", object(h[3])},
              {"controllers", object(h[4])},
              {"daily", object(h[5])},
              {"hourly", object(h[6])},
              {"top_buttons", sortedStats(buttons, kTopLimit)},
              {"top_units", sortedStats(acts, kTopLimit)},
              {"total_activations", sum(acts)},
              {"total_button_presses", sum(buttons)},
              {"total_deactivations", sum(deacts)}};
  return fa::JSON(200, out);
}

Outcome handleResetStats(Deps& deps, Request& req) {
  std::vector<std::string> names(std::begin(kStatsHashes), std::end(kStatsHashes));
  (void)deps.rdb->Del(req.ctx, names);
  log::Info("stats reset");
  return fa::JSON(200, Json{{"status", "reset"}});
}

// healthRecord: the stored unit health members in record order, over the
// defaults {"status": "ok", "consecutive_fails": 0}; false when the text is
// not a health record.
bool healthRecord(const std::string& text, Json& out) {
  auto doc = platform::json::Parse(text);
  if (!doc || !doc->is_object()) return false;
  // Everything is collected in locals first, so a member of the wrong type returns false with the
  // caller's object untouched.
  std::string status, last_fail, last_ok;
  int64_t fails = 0;
  try {
    if (auto it = doc->find("status"); it != doc->end() && !it->is_null())
      status = it->get<std::string>();
    if (auto it = doc->find("consecutive_fails"); it != doc->end() && !it->is_null())
      fails = it->get<int64_t>();
    if (auto it = doc->find("last_fail"); it != doc->end() && !it->is_null())
      last_fail = it->get<std::string>();
    if (auto it = doc->find("last_ok"); it != doc->end() && !it->is_null())
      last_ok = it->get<std::string>();
  } catch (const Json::exception&) {
    return false;
  }
  out["status"] = status;
  out["consecutive_fails"] = fails;
  // An empty text is left out of the answer instead of being sent as "". Erasing a key that is not
  // there does nothing.
  if (last_fail.empty())
    out.erase("last_fail");
  else
    out["last_fail"] = last_fail;
  if (last_ok.empty())
    out.erase("last_ok");
  else
    out["last_ok"] = last_ok;
  return true;
}

// controllerUnits: the unit IDs of a configured controller; none for an
// address that is not configured.
std::optional<std::vector<int64_t>> controllerUnits(const Deps& deps, const std::string& ip) {
  // The IDs are gathered into the result while the shared lock is held, so the caller can use them
  // after it is released.
  std::shared_lock lock(deps.cfg_mu);
  for (const auto& c : deps.cfg.controllers)
    if (c.ip == ip) return c.AllIDs();
  return std::nullopt;
}

std::unexpected<fa::Problem> controllerNotFound(const std::string& ip) {
  return std::unexpected(fa::NotFound(fmt::format("controller {} not found", ip)));
}

// Fetches the records of all the controller's units in one MGet and answers one item per unit, in
// the order of the configured list.
Outcome handleControllerHealth(Deps& deps, Request& req) {
  const std::string ip = req.Param("ip");
  const auto units = controllerUnits(deps, ip);
  if (!units) return controllerNotFound(ip);
  Json out = Json::array();
  // MGET needs at least one key, so a controller without units is answered here with an empty
  // array.
  if (units->empty()) return fa::JSON(200, out);
  std::vector<std::string> names;
  for (int64_t u : *units) names.push_back(keys::Health(ip, u));
  auto values = deps.rdb->MGet(req.ctx, names);
  if (!values) return std::unexpected(fa::Internal("redis error"));
  for (size_t i = 0; i < units->size(); ++i) {
    Json item = {{"unit", (*units)[i]}, {"status", "ok"}, {"consecutive_fails", 0}};
    // Values are matched to units by index. A unit with no stored record, or one that does not
    // parse, keeps the defaults set above.
    if (i < values->size() && (*values)[i]) healthRecord(*(*values)[i], item);
    out.push_back(std::move(item));
  }
  return fa::JSON(200, out);
}

// A unit of an address that is not configured has no health to report: the
// default "ok" would vouch for a device nobody watches.
Outcome handleUnitHealth(Deps& deps, Request& req) {
  auto unit = parseInt(req.Param("unit"));
  if (!unit) return std::unexpected(fa::Invalid(std::string(kInvalidUnit)));
  const std::string ip = req.Param("ip");
  if (!controllerUnits(deps, ip)) return controllerNotFound(ip);
  Json out = {{"status", "ok"}, {"consecutive_fails", 0}};
  if (auto v = deps.rdb->Get(req.ctx, keys::Health(ip, *unit)); v) {
    // The record is built in a separate object and replaces the default only when it was accepted.
    Json stored = Json::object();
    if (healthRecord(*v, stored)) out = std::move(stored);
  }
  return fa::JSON(200, out);
}

// Makes two separate reads: the device type through the controller's scheduler, then the version
// through a pooled connection. The first must succeed; if the second fails, a warning is logged
// and the answer still goes out.
Outcome handleDeviceInfo(Deps& deps, Request& req) {
  auto unit = parseInt(req.Param("unit"));
  // Only 1..247 address one unit: 0 is a broadcast nobody answers, and the
  // bus carries one byte, so larger numbers would ask another unit.
  if (!unit || !config::ValidUnitID(*unit))
    return std::unexpected(fa::Invalid(std::string(kInvalidUnit)));
  const std::string ip = req.Param("ip");
  ptl::DeviceInfo info;
  info.unit = *unit;
  auto bus = deps.schedulers.Get(ip);
  if (!bus) return std::unexpected(fa::NotFound(fmt::format("controller {} not found", ip)));
  // The narrowing to one byte loses nothing, because the unit was checked to be within 1..247
  // above.
  auto regs = bus->SubmitRead(uint8_t(*unit), ptl::kRegDeviceType, 1);
  if (!regs) return std::unexpected(fa::Internal(regs.error().Message()));
  if (!regs->empty()) info.type = std::string(ptl::DeviceTypeName(regs->front()));
  // Declared outside the callback so that whatever ReadVersion filled in is still available below,
  // even when the callback reports an error.
  ptl::VersionInfo v;
  auto r = deps.pool->WithConn(ip, [&](ptl::Conn& c) -> platform::Expected<void> {
    v = c.ReadVersion(uint8_t(*unit));
    if (v.error) return std::unexpected(*v.error);
    return {};
  });
  if (!r) log::Warn("read version failed", {{"ip", ip}, {"unit", *unit}, {"error", r.error()}});
  info.version = v.version;
  info.uid = v.uid;
  info.timestamp = v.timestamp;
  return fa::JSON(200, ptl::ToJson(info));
}

// GET /health: whether Redis answers and, with standby instances, whether
// this one drives the devices ("instance": "active" or "standby").
Outcome handleHealth(Deps& deps, Request& req) {
  // The ping gets at most two seconds, so an unresponsive Redis leads to a 503 instead of holding
  // up the health check.
  auto ctx = Context::WithTimeout(req.ctx, std::chrono::seconds(2));
  Json j = Json::object();
  auto ping = deps.rdb->Ping(ctx);
  j["status"] = ping ? "ok" : "unhealthy";
  j["redis"] = ping ? std::string("ok") : "error: " + ping.error().Message();
  if (deps.instance) deps.instance->Describe(j);
  return fa::JSON(ping ? 200 : 503, j);
}

}  // namespace

void registerReadRoutes(ac::Routes& g, Deps& deps) {
  // Handlers share one signature, so a plain function pointer is enough to bind any of them. The
  // names in braces must match those the handlers pass to Param.
  auto bind = [&deps](Outcome (*h)(Deps&, Request&)) { return bindHandler(deps, h); };
  g.Get("/health", ac::kOpen, bind(handleHealth));
  g.Get("/events", ac::kViewer, bind(handleGetEvents));
  g.Get("/stats", ac::kViewer, bind(handleGetStats));
  g.Delete("/stats", ac::kOperator, bind(handleResetStats));
  g.Get("/controllers/{ip}/health", ac::kViewer, bind(handleControllerHealth));
  g.Get("/controllers/{ip}/units/{unit}/health", ac::kViewer, bind(handleUnitHealth));
  g.Get("/devices/{ip}/{unit}/info", ac::kViewer, bind(handleDeviceInfo));
  g.Get("/scenarios/tasks/history", ac::kViewer, bind(handleTaskHistory));
}

}  // namespace slotd::api
