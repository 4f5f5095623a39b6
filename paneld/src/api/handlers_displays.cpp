// Display list, views, health, history and information routes; adding and
// removing displays.

#include "paneld/src/api/handlers.hpp"
#include "paneld/src/api/import.hpp"
#include "paneld/src/api/views.hpp"
#include "paneld/src/metrics/metrics.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/redis.hpp"

namespace paneld::api {

namespace log = platform::log;
namespace keys = display::keys;
using platform::json::Json;

namespace {

Outcome handleGetDisplays(app::Deps& deps, Request& req) {
  return fa::JSON(200, InfoListJson(ReadViews(req.ctx, *deps.rdb, deps.mgr->List())));
}

// Builds a summary per display from one read of the views, so the totals and the list agree with
// each other.
Outcome handleDashboard(app::Deps& deps, Request& req) {
  auto views = ReadViews(req.ctx, *deps.rdb, deps.mgr->List());
  int64_t online = 0;
  Json list = Json::array();
  for (const auto& v : views) {
    if (v.Online()) ++online;
    Json d = Json::object();
    d["ip"] = v.display.ip;
    d["port"] = v.display.port;
    d["online"] = v.Online();
    // Null when there is no status or the status holds no ping time, so the key is present either
    // way.
    d["ping_ms"] = v.status && v.status->ping_ms ? Json(*v.status->ping_ms) : Json(nullptr);
    d["synced"] = v.Synced();
    // Without a desired state none of these keys appear. Empty texts and a brightness of 0 are
    // left out as well, so clients must treat them as optional.
    if (v.desired) {
      const auto& s = *v.desired;
      // The list of names selects six fields, and TextFields supplies the member pointer to read
      // each from the state; a name that TextFields does not hold would be dropped silently.
      for (const char* k :
           {"text_top", "color_top", "text_middle", "color_middle", "text_bottom", "color_bottom"})
        for (const auto& f : display::TextFields())
          if (std::string_view(f.key) == k && !(s.*f.member).empty()) d[k] = s.*f.member;
      if (s.brightness != 0) d["brightness"] = s.brightness;
    }
    list.push_back(std::move(d));
  }
  Json out = Json::object();
  out["total_displays"] = int64_t(views.size());
  out["online"] = online;
  // Whatever is not online counts as offline: 5 views with 3 online give 2.
  out["offline"] = int64_t(views.size()) - online;
  out["displays"] = std::move(list);
  return fa::JSON(200, out);
}

// Health depends on Redis answering and on at least one display being configured. How many
// displays are online is reported but does not change the status.
Outcome handleHealth(app::Deps& deps, Request& req) {
  // One limit of two seconds covers both the ping and the status read, so a slow Redis cannot hold
  // the probe for longer.
  auto ctx = platform::Context::WithTimeout(req.ctx, std::chrono::seconds(2));
  // Every answer names the instance's role, the unhealthy ones too: a load
  // balancer looks for it most when Redis or the displays are away.
  auto body = [&deps](const std::string& status, const std::string& redis, int64_t configured,
                      int64_t online) {
    Json j = Json::object();
    j["status"] = status;
    j["redis"] = redis;
    j["displays_configured"] = configured;
    j["displays_online"] = online;
    if (deps.instance) deps.instance->Describe(j);
    return j;
  };
  // The zeros here are placeholders: the registry has not been asked yet, so they do not mean that
  // no displays exist.
  if (auto r = deps.rdb->Ping(ctx); !r)
    return fa::JSON(503, body("unhealthy", "error: " + r.error().Message(), 0, 0));
  auto list = deps.mgr->List();
  if (list.empty()) return fa::JSON(503, body("unhealthy", "ok", 0, 0));
  std::vector<std::string> ks;
  for (const auto& d : list) ks.push_back(keys::Status(d.ip));
  int64_t online = 0;
  // Displays whose status is missing or does not decode are not counted as online. A failed read
  // leaves the count at 0 and the answer at 200.
  if (auto r = deps.rdb->MGet(ctx, ks))
    for (const auto& v : *r)
      if (v)
        if (auto st = display::DecodeStatus(*v); st && st->online) ++online;
  return fa::JSON(200, body("healthy", "ok", int64_t(list.size()), online));
}

Outcome handleAddDisplay(app::Deps& deps, Request& req) {
  auto p = platform::json::Parse(req.body);
  if (!p || !p->is_object()) return std::unexpected(fa::Invalid("invalid json"));
  std::string ip;
  int64_t port = 0;
  if (const Json* v = platform::json::FindCI(*p, "ip"); v && !v->is_null()) {
    if (!v->is_string()) return std::unexpected(fa::Invalid("invalid json"));
    ip = v->get<std::string>();
  }
  if (const Json* v = platform::json::FindCI(*p, "port"); v && !v->is_null()) {
    if (!v->is_number_integer()) return std::unexpected(fa::Invalid("invalid json"));
    port = v->get<int64_t>();
  }
  // The address is validated as sent and then normalised, because the registry, the Redis keys and
  // the {ip} routes share the normalised form.
  if (!ValidIP(ip)) return std::unexpected(fa::WithStatus(422, "invalid IP address"));
  ip = config::NormalizeIP(ip);
  // A missing port (0) or one out of range, such as 70000, becomes the default and is not refused;
  // the answer shows the port used.
  if (port < 1 || port > 65535) port = config::kDefaultModbusPort;
  {
    // The lock spans the change and the save. If the save fails the display remains registered and
    // the client still gets 201; the file lags until a later save succeeds.
    std::lock_guard lock(deps.save_mu);
    if (auto r = deps.mgr->AddDisplay(ip, port); !r)
      return std::unexpected(fa::Conflict("display already exists"));
    if (auto r = saveDisplaysLocked(deps); !r)
      log::Error("failed to persist displays to config", {{"error", r.error()}});
  }
  Json out = Json::object();
  out["ip"] = ip;
  out["port"] = port;
  out["added"] = true;
  return fa::JSON(201, out);
}

// Order matters: the display leaves the registry first, then its timer, metrics and Redis keys go,
// and the shortened list is saved last.
Outcome handleRemoveDisplay(app::Deps& deps, Request& req) {
  const std::string ip = displayParam(req);
  if (auto p = unknownDisplay(deps, ip)) return std::unexpected(*p);
  {
    // Never waits for the display's job: removal only waits for Redis
    // writes in flight, and the display's jobs then end without writing.
    std::lock_guard lock(deps.save_mu);
    // Must come before the Redis keys are deleted: once it returns, the display's jobs no longer
    // write, so none can bring a deleted key back.
    deps.mgr->RemoveDisplay(ip);
    deps.auto_clear->Cancel(ip);
    const auto& m = metrics::Get();
    m.display_online.Delete({ip});
    m.display_ping_ms.Delete({ip});
    // Set after the removal, so the gauge shows the new size.
    m.displays_total.Set(double(deps.mgr->Size()));
    // The generation counter stays: a reconcile or timer still running for
    // the old entry must never find its generation valid again after a
    // re-add.
    (void)deps.rdb->Del(
        req.ctx, {keys::Desired(ip), keys::Applied(ip), keys::Status(ip), keys::History(ip)});
    if (auto r = saveDisplaysLocked(deps); !r)
      log::Error("failed to persist displays to config", {{"error", r.error()}});
  }
  Json out = Json::object();
  out["ip"] = ip;
  out["removed"] = true;
  return fa::JSON(200, out);
}

// Adds displays from an uploaded file. Bad entries do not fail the request: they are reported
// under "errors" next to what was added and skipped.
Outcome handleImportDisplays(app::Deps& deps, Request& req) {
  auto file = MultipartFile(req, "file", kImportBodyLimit);
  if (!file) return std::unexpected(fa::Invalid("missing or invalid file field"));
  ImportResult res;
  {
    std::lock_guard lock(deps.save_mu);
    // The callback runs with save_mu held and only tells ImportDisplays whether the registry took
    // the display; AddDisplay's reason for refusing is dropped.
    res = ImportDisplays(*file, [&](const std::string& ip, int64_t port) {
      return bool(deps.mgr->AddDisplay(ip, port));
    });
    // One save covers the whole import, and none is made when the registry did not change.
    if (!res.added.empty())
      if (auto r = saveDisplaysLocked(deps); !r)
        log::Error("failed to persist displays after import", {{"error", r.error()}});
  }
  Json out = Json::object();
  out["added"] = res.added;
  out["skipped"] = res.skipped;
  out["errors"] = res.errors;
  return fa::JSON(200, out);
}

// Reads two register blocks in one job under one deadline, so a slow first block leaves less time
// for the second.
Outcome handleGetDisplayInfo(app::Deps& deps, Request& req) {
  const std::string ip = displayParam(req);
  if (auto p = unknownDisplay(deps, ip)) return std::unexpected(*p);
  std::vector<display::RegisterValue> regs;
  const auto deadline = platform::Clock::now() + display::kRouteJobDeadline;
  auto r = deps.mgr->WithClient(
      req.ctx, ip,
      [&](display::Conn& c) -> platform::Expected<void> {
        // A display that answered none of the reads has failed them: that
        // is an error answer, not an empty list.
        regs = display::ReadRegisters(c, display::kInfoFirst, display::kInfoLast, deadline);
        // Returning here also spares a silent display the second block. That block has no such
        // check: if it fails entirely, the answer still carries what the first gave.
        if (auto r = display::AllFailed(regs); !r) return r;
        auto more = display::ReadRegisters(c, display::kInfo2First, display::kInfo2Last, deadline);
        regs.insert(regs.end(), more.begin(), more.end());
        return {};
      },
      deadline);
  if (!r) return std::unexpected(deviceFailure("failed to read display: ", r.error()));
  // Partly failed reads are dropped, so a register missing from the answer is one that could not
  // be read.
  std::erase_if(regs, [](const display::RegisterValue& v) { return !v.error.empty(); });
  Json out = Json::object();
  out["ip"] = ip;
  out["registers"] = RegistersJson(regs);
  return fa::JSON(200, out);
}

Outcome handleGetHistory(app::Deps& deps, Request& req) {
  const std::string ip = displayParam(req);
  if (auto p = unknownDisplay(deps, ip)) return std::unexpected(*p);
  int64_t limit = 50;
  if (req.HasQuery("limit")) {
    std::string q = req.Query("limit");
    // Digits only and at most five of them, so stoll can neither throw nor overflow. Anything else
    // falls back to 50 without an error: "1000" is taken, while "0", "1001" and "abc" give 50.
    bool digits =
        !q.empty() && q.size() <= 5 && q.find_first_not_of("0123456789") == std::string::npos;
    int64_t n = digits ? std::stoll(q) : 0;
    if (n >= 1 && n <= 1000) limit = n;
  }
  // XREVRANGE from "+" to "-" walks the stream backwards, so the limit keeps the newest entries
  // and they come first.
  auto entries = deps.rdb->XRevRange(req.ctx, keys::History(ip), "+", "-", limit);
  if (!entries) return std::unexpected(fa::Internal("failed to read history"));
  Json list = Json::array();
  for (const auto& e : *entries) {
    Json st = Json::object();
    for (const auto& [k, v] : e.fields) st[k] = v;
    Json j = Json::object();
    // The timestamp is the stream entry's id, passed on unconverted.
    j["timestamp"] = e.id;
    j["state"] = std::move(st);
    list.push_back(std::move(j));
  }
  Json out = Json::object();
  out["ip"] = ip;
  out["entries"] = std::move(list);
  return fa::JSON(200, out);
}

}  // namespace

// Health is open so that a load balancer can probe it without credentials. Reading needs a viewer;
// adding, removing and importing need an admin.
void registerDisplayRoutes(ac::Routes& g, app::Deps& deps) {
  g.Get("/health", ac::kOpen, bindDeps(deps, handleHealth));
  g.Get("/dashboard", ac::kViewer, bindDeps(deps, handleDashboard));
  g.Get("/displays", ac::kViewer, bindDeps(deps, handleGetDisplays));
  g.Get("/displays/{ip}/info", ac::kViewer, bindDeps(deps, handleGetDisplayInfo));
  g.Get("/displays/{ip}/history", ac::kViewer, bindDeps(deps, handleGetHistory));
  g.Post("/displays", ac::kAdmin, bindDeps(deps, handleAddDisplay));
  g.Delete("/displays/{ip}", ac::kAdmin, bindDeps(deps, handleRemoveDisplay));
  g.Post("/displays/import", ac::kAdmin, bindDeps(deps, handleImportDisplays));
}

}  // namespace paneld::api
