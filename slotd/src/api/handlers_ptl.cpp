// POST /press, /ptls and /bulk/ptls: simulated button presses and reads of
// the recorded unit states.

#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "foundation/api.hpp"
#include "platform/json.hpp"
#include "platform/parallel.hpp"
#include "platform/redis.hpp"
#include "platform/timefmt.hpp"
#include "slotd/src/api/handlers.hpp"
#include "slotd/src/api/requests.hpp"
#include "slotd/src/app/deps.hpp"
#include "slotd/src/apply/apply.hpp"
#include "slotd/src/apply/softpress.hpp"
#include "slotd/src/events/button_events.hpp"
#include "slotd/src/ptl/constants.hpp"
#include "slotd/src/ptl/keys.hpp"
#include "slotd/src/ptl/records.hpp"

namespace slotd::api {

namespace fa = foundation::api;

namespace {

using apply::ApplyOverlay;
using apply::OverlayJSON;
using apply::SoftPressOverlay;
using platform::Context;
using platform::json::Json;

constexpr std::string_view kInvalidIP = "invalid IP addr";

// UTC in whole seconds, used as the time stamp of button events.
std::string UTCNow() {
  return platform::timefmt::NowRFC3339(platform::timefmt::Zone::kUTC,
                                       platform::timefmt::Fraction::kNone);
}

// controllerUnits: the unit list of a configured controller; false when the
// IP is not configured.
bool controllerUnits(const Deps& deps, std::string_view ip, std::vector<int64_t>& out) {
  std::shared_lock lock(deps.cfg_mu);
  for (const auto& c : deps.cfg.controllers)
    if (c.ip == ip) {
      // The list is copied out under the lock, so the caller can go on to Redis without holding
      // cfg_mu.
      out = c.AllIDs();
      return true;
    }
  return false;
}

// readActual: the stored record of a unit, or a switched-off one when none
// is stored; `parsed` tells whether a stored value decoded cleanly.
ptl::ActualState recordFrom(const std::optional<std::string>& stored, std::string_view ip,
                            int64_t unit, bool* parsed = nullptr) {
  // A missing record counts as parsed, since a unit without one is simply off. Only a stored value
  // that fails to decode sets the flag to false; the bulk read skips such units.
  if (!stored) {
    if (parsed) *parsed = true;
    return ptl::InactiveState(ip, unit);
  }
  ptl::ActualState s;
  const bool ok = ptl::DecodeActualState(*stored, s);
  if (parsed) *parsed = ok;
  return s;
}

// Any reply that is not a string, such as the nil of a missing key or an error, becomes an empty
// optional and so reads as nothing stored.
std::optional<std::string> StringReply(const platform::redis::Reply& r) {
  if (r.type == platform::redis::Reply::Type::kString) return r.str;
  return std::nullopt;
}

// Simulates one press in a fixed order: load the record, apply the buttons, store the record and a
// short-lived overlay, report the events, and finally switch the unit off if its LED button was
// pressed. Results of the Redis writes are ignored, so a failed one does not stop the later steps.
void pressOne(const Context& ctx, Deps& deps, const std::string& ip, const PTLState& p) {
  auto& rdb = *deps.rdb;
  std::optional<std::string> stored;
  if (auto v = rdb.Get(ctx, keys::Actual(ip, p.unit)); v) stored = std::move(*v);
  ptl::ActualState s = recordFrom(stored, ip, p.unit);
  // Values sent with the press replace the stored ones before the buttons take effect. A stored 9
  // with number 5 and the minus button ends at 4; a number of 0 stays 0.
  if (p.number) s.number = *p.number;
  if (p.sub) s.sub = *p.sub;
  if (p.minus_btn_pressed && s.number > 0) s.number -= 1;
  if (p.arrows_btn_pressed) {
    // The sub value runs in a circle: one step past ptl::kMaxSub it starts again at 0.
    s.sub += 1;
    if (s.sub > ptl::kMaxSub) s.sub = 0;
  }
  if (p.fun_btn_pressed) s.fun_hold_counter += 1;
  s.btn_led_pressed = p.led_btn_pressed;
  s.btn_fun_pressed = p.fun_btn_pressed;
  s.btn_min_pressed = p.minus_btn_pressed;
  s.btn_arrows_pressed = p.arrows_btn_pressed;
  if (p.led_btn_pressed) s.state = std::string(ptl::kStateDeactivated);
  // Counted as a write, so that the poller stores the unit's next reading
  // over this record instead of taking Redis to hold its last one.
  deps.prev_cache.NoteWrite(ip, p.unit);
  (void)rdb.Set(ctx, keys::Actual(ip, p.unit), ptl::ToJsonText(s));

  // An entry with no button pressed can still set number and sub in the record, but it leaves no
  // overlay and reports no events.
  const bool any =
      p.led_btn_pressed || p.fun_btn_pressed || p.minus_btn_pressed || p.arrows_btn_pressed;
  if (any) {
    // The overlay keeps the press visible to handleGetPTLs, which lays it over the record, until
    // the key expires. Its state text is filled only for the LED button and is empty otherwise.
    SoftPressOverlay o{p.led_btn_pressed,
                       p.fun_btn_pressed,
                       p.minus_btn_pressed,
                       p.arrows_btn_pressed,
                       p.fun_btn_pressed,
                       p.led_btn_pressed ? std::string(ptl::kStateDeactivated) : std::string()};
    (void)rdb.Set(ctx, keys::SoftPress(ip, p.unit), OverlayJSON(o),
                  std::chrono::seconds(keys::kSoftPressTTLSeconds));
  }

  // Taken once, so that all events of one press carry the same time.
  const std::string ts = UTCNow();
  std::vector<std::string_view> types;
  if (p.led_btn_pressed) types.push_back(ptl::kEventLed);
  // The function button reports two events, a press and a hold, so a press of all four buttons
  // yields five events.
  if (p.fun_btn_pressed) {
    types.push_back(ptl::kEventFun);
    types.push_back(ptl::kEventFunHold);
  }
  if (p.minus_btn_pressed) types.push_back(ptl::kEventMinus);
  if (p.arrows_btn_pressed) types.push_back(ptl::kEventArrows);
  for (std::string_view type : types) {
    // Events carry number and sub as they are after the press: the minus button at 5 reports 4.
    ptl::ButtonEvent e{p.unit, ip, std::string(type), ts, s.number, s.sub, 0};
    (void)rdb.Publish(ctx, keys::kButtonEventsChannel, ptl::ToJsonText(e));
    (void)rdb.HIncrBy(ctx, keys::kStatsButtons, fmt::format("{}:{}:{}", ip, p.unit, type), 1);
    // The webhook callback may be unset, and calling an empty std::function would throw.
    if (deps.fire)
      deps.fire(
          "button", ip,
          events::ButtonWebhookData(ip, p.unit, type, s.number, s.sub, s.fun_hold_counter, ts));
  }
  // The LED button changes the desired state too, not just the record: the unit is set to off,
  // with zero values and no colour.
  if (p.led_btn_pressed) (void)app::ApplyDesiredState(ctx, deps, ip, p.unit, false, 0, 0, "");
}

// Switches off the units just returned and deletes their overlays, so that an old press is not
// laid over a later reading. The caller's records are left alone, and the answer therefore shows
// the units as they were before clearing.
void clearAfterRead(const Context& ctx, Deps& deps, const std::string& ip,
                    const std::vector<ptl::ActualState>& records) {
  for (const auto& r : records) {
    (void)app::ApplyDesiredState(ctx, deps, ip, r.unit, false, 0, 0, "");
    (void)deps.rdb->Del(ctx, {keys::SoftPress(ip, r.unit)});
  }
}

Json RecordsJSON(const std::vector<ptl::ActualState>& records) {
  Json list = Json::array();
  for (const auto& r : records) list.push_back(ptl::ToJson(r));
  return list;
}

}  // namespace

Outcome handlePress(Deps& deps, Request& req) {
  auto body = DecodePressPTLQuery(req.body);
  if (!body) return std::unexpected(fa::Invalid("invalid json"));
  // Entries are handled one after another, so two for the same unit build on each other: from a
  // stored 5, two minus presses without a number of their own lead to 3.
  for (const auto& p : body->ptls) pressOne(req.ctx, deps, body->controller_ip, p);
  return Empty();
}

Outcome handleGetPTLs(Deps& deps, Request& req) {
  auto body = DecodePTLQuery(req.body);
  if (!body) return std::unexpected(fa::Invalid("invalid json"));
  const std::string& ip = body->ip;
  std::vector<int64_t> all;
  if (!controllerUnits(deps, ip, all)) return std::unexpected(fa::Invalid(std::string(kInvalidIP)));
  std::vector<int64_t> units = all;
  // An empty list means all units of the controller. Otherwise each ID must belong to it, and one
  // foreign ID refuses the request before anything is read or cleared. The answer follows the
  // order of the IDs as sent.
  if (!body->ptl_ids.empty()) {
    for (int64_t id : body->ptl_ids)
      if (std::find(all.begin(), all.end(), id) == all.end())
        return std::unexpected(fa::Invalid(fmt::format("PTL id {} not in controller {}", id, ip)));
    units = body->ptl_ids;
  }

  const Context& ctx = req.ctx;
  std::vector<platform::redis::Reply> replies;
  if (!units.empty()) {
    auto p = deps.rdb->NewPipeline();
    // Two reads per unit in one round trip, record first and overlay second. For units 7 and 9,
    // replies 0 and 1 belong to 7, and replies 2 and 3 to 9.
    for (int64_t u : units) {
      p.Add({"GET", keys::Actual(ip, u)});
      p.Add({"GET", keys::SoftPress(ip, u)});
    }
    if (auto r = p.Exec(ctx); r) replies = std::move(*r);
  }
  std::vector<ptl::ActualState> kept;
  for (size_t i = 0; i < units.size(); ++i) {
    std::optional<std::string> actual, overlay;
    // If the pipeline failed or returned a different number of replies, the indexes could not be
    // relied on; both values then stay empty and the unit reads as switched off.
    if (replies.size() == 2 * units.size()) {
      actual = StringReply(replies[2 * i]);
      overlay = StringReply(replies[2 * i + 1]);
    }
    ptl::ActualState s = recordFrom(actual, ip, units[i]);
    // The overlay goes on before the mode filter, so that the filter compares the state after a
    // recent press.
    if (overlay) ApplyOverlay(*overlay, s);
    if (!body->mode.empty() && s.state != body->mode) continue;
    kept.push_back(std::move(s));
  }
  // Only units that passed the mode filter are cleared, so a caller never clears a unit it was not
  // shown.
  if (body->clear_after) clearAfterRead(ctx, deps, ip, kept);
  return fa::JSON(200, RecordsJSON(kept));
}

Outcome handleBulkGetPTLs(Deps& deps, Request& req) {
  auto body = DecodeBulkPTLQuery(req.body);
  if (!body) return std::unexpected(fa::Invalid("invalid json"));
  const Context& ctx = req.ctx;
  const size_t n = body->queries.size();
  // Sized in advance so that each parallel call writes only its own element. This needs no lock
  // and keeps the answers in the order of the queries. The error list is shared, so it needs
  // errors_mu, and its order depends on which call finishes first.
  std::vector<Json> slots(n);
  std::vector<std::string> errors;
  std::mutex errors_mu;
  platform::ParallelFor(n, [&](size_t i) {
    const PTLQuery& q = body->queries[i];
    std::vector<int64_t> units;
    if (!controllerUnits(deps, q.ip, units)) {
      // A query for an unknown controller still fills its place, with an empty ip and null events,
      // so that later entries do not shift. The address itself appears in the error text.
      Json empty = Json::object();
      empty["ip"] = "";
      empty["events"] = nullptr;
      slots[i] = std::move(empty);
      std::lock_guard lock(errors_mu);
      errors.push_back(fmt::format("{}: {}", q.ip, kInvalidIP));
      return;
    }
    if (!q.ptl_ids.empty()) units = q.ptl_ids;
    std::vector<ptl::ActualState> kept;
    for (int64_t u : units) {
      std::optional<std::string> stored;
      // Reads the plain record only, without the overlay that handleGetPTLs adds.
      if (auto v = deps.rdb->Get(ctx, keys::Actual(q.ip, u)); v) stored = std::move(*v);
      bool parsed = true;
      ptl::ActualState s = recordFrom(stored, q.ip, u, &parsed);
      // A record that does not decode is left out here, whereas a missing one still appears as
      // switched off.
      if (!parsed) continue;
      if (!q.mode.empty() && s.state != q.mode) continue;
      kept.push_back(std::move(s));
    }
    if (q.clear_after) clearAfterRead(ctx, deps, q.ip, kept);
    Json entry = Json::object();
    entry["ip"] = q.ip;
    entry["events"] = RecordsJSON(kept);
    slots[i] = std::move(entry);
  });
  // The answer is 200 even when some queries failed, so a caller has to look at "errors" as well.
  Json out = Json::object();
  out["controllers"] = Json(std::move(slots));
  out["errors"] = Json(std::move(errors));
  return fa::JSON(200, out);
}

}  // namespace slotd::api
