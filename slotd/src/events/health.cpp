/*
 * Counts consecutive failures per unit, derives a status from the count and announces its changes.
 * A record call first tries its step under mu_; if the status would change, it takes emit_mu_,
 * then mu_ again, and repeats the step for real. Redis and webhook work then runs with only
 * emit_mu_ held, so announcements leave one at a time in the order of the changes, while Due and
 * Status need not wait for them. The lock order is emit_mu_ before mu_.
 */
#include "slotd/src/events/health.hpp"

#include <fmt/format.h>

#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/timefmt.hpp"
#include "slotd/src/metrics/metrics.hpp"
#include "slotd/src/ptl/keys.hpp"

namespace slotd::events {

namespace log = platform::log;
using platform::json::Json;

namespace {

std::string localNow() {
  return platform::timefmt::NowRFC3339(platform::timefmt::Zone::kLocal,
                                       platform::timefmt::Fraction::kNone);
}

void setGauge(std::string_view ip, int64_t unit, double v) {
  metrics::Get().ptl_unit_health_status.With({std::string(ip), std::to_string(unit)}).Set(v);
}

}  // namespace

std::string_view StatusFor(int64_t n, const HealthLimits& l) {
  // Tested first, so unreachable wins if the thresholds are equal or reversed. With 5 and 30, 4
  // failures are ok, 5 and 29 degraded, 30 unreachable.
  if (n >= l.unreachable) return kHealthUnreachable;
  if (n < l.degrade) return kHealthOK;
  return kHealthDegraded;
}

HealthBook::Record& HealthBook::recordLocked(std::string_view ip, int64_t unit) {
  // The caller must hold mu_. A missing controller or unit is created here, so even a trial step
  // leaves a record behind.
  auto it = units_.find(ip);
  if (it == units_.end()) it = units_.emplace(std::string(ip), std::map<int64_t, Record>{}).first;
  return it->second[unit];
}

HealthBook::Change HealthBook::failLocked(Record& r, const HealthLimits& l, bool commit) {
  Change c;
  c.fails = r.fails + 1;
  c.was = r.status;
  c.now = std::string(StatusFor(c.fails, l));
  c.changes = c.now != c.was;
  // A trial step that would change the status stores nothing, so the repeat counts the failure
  // once: at 4 failures with a threshold of 5, the trial returns and the commit stores 5. A step
  // without a change is stored either way.
  if (c.changes && !commit) return c;
  r.fails = c.fails;
  r.status = c.now;
  // Each failure from the threshold on moves the retry time forward; below it the unit stays due
  // on every pass.
  if (r.fails >= l.degrade) r.retry_at = Clock::now() + l.backoff;
  return c;
}

HealthBook::Change HealthBook::succeedLocked(Record& r, bool commit) {
  Change c;
  c.was = r.status;
  c.now = std::string(kHealthOK);
  c.changes = c.was != kHealthOK;
  if (c.changes && !commit) return c;
  r.fails = 0;
  r.status = c.now;
  r.retry_at.reset();
  return c;
}

void HealthBook::RecordFailure(const platform::Context& ctx, std::string_view ip, int64_t unit,
                               const HealthLimits& limits, const webhook::Fire& fire) {
  {
    std::lock_guard lock(mu_);
    // The scope releases mu_ before emit_mu_ is requested. Waiting for emit_mu_ with mu_ held
    // could deadlock with a thread that holds them in the other order.
    if (!failLocked(recordLocked(ip, unit), limits, false).changes) return;
  }
  std::lock_guard emit(emit_mu_);
  Change c;
  {
    std::lock_guard lock(mu_);
    // Worked out afresh, since another thread may have changed the record between the locks. The
    // failure is counted even if no change is left to announce.
    c = failLocked(recordLocked(ip, unit), limits, true);
  }
  // A change back to "ok" (a threshold raised at run time) is kept quiet.
  if (c.changes && c.now != kHealthOK) emitFailure(ctx, ip, unit, c.now, c.fails, fire);
}

void HealthBook::RecordSuccess(const platform::Context& ctx, std::string_view ip, int64_t unit,
                               const webhook::Fire& fire) {
  {
    std::lock_guard lock(mu_);
    auto known = units_.find(ip);
    if (known == units_.end())
      known = units_.emplace(std::string(ip), std::map<int64_t, Record>{}).first;
    auto& units = known->second;
    auto it = units.find(unit);
    // The first success of an unknown unit only creates its record, without a gauge value or an
    // announcement.
    if (it == units.end()) {
      units.emplace(unit, Record{});
      return;
    }
    Record& r = it->second;
    // A healthy unit leaves here, after one lock and no writes.
    if (r.status == kHealthOK && r.fails == 0) return;
    // Three failures below a threshold of 5 leave the status ok, so the count is cleared quietly.
    // A degraded unit goes on to the announcing path.
    if (!succeedLocked(r, false).changes) {
      succeedLocked(r, true);
      setGauge(ip, unit, 0);
      return;
    }
  }
  std::lock_guard emit(emit_mu_);
  Change c;
  {
    std::lock_guard lock(mu_);
    c = succeedLocked(recordLocked(ip, unit), true);
  }
  // Set here because emitRecovery does not touch the gauge. If another thread has already
  // recovered the unit, this is all that happens.
  setGauge(ip, unit, 0);
  if (c.changes) emitRecovery(ctx, ip, unit, c.was, fire);
}

void HealthBook::record(const platform::Context& ctx, std::string_view ip, int64_t unit,
                        const Json& health, std::string_view event, int64_t fails,
                        const std::string& now) {
  Json msg = Json::object();
  msg["fails"] = fails;
  msg["ip"] = std::string(ip);
  // The caller's object must contain "status", since at() does not create a missing member.
  msg["status"] = health.at("status");
  msg["type"] = "unit_health";
  msg["unit"] = unit;
  // One round trip; the key and the stream entry change together, so a
  // reader that sees the new status also finds its entry.
  auto p = rdb_.NewPipeline();
  p.Add({"MULTI"});
  p.Add({"SET", keys::Health(ip, unit), platform::json::Dump(health)});
  p.Add({"XADD", std::string(keys::kUnitFailsStream), "MAXLEN", "~",
         std::to_string(keys::kUnitFailsMaxLen), "*", "ip", std::string(ip), "unit",
         std::to_string(unit), "event", std::string(event), "fails", std::to_string(fails),
         "timestamp", now});
  p.Add({"EXEC"});
  // Sent after EXEC, so a subscriber that reads the key on this message finds the new status.
  p.Add({"PUBLISH", std::string(keys::kUnitHealthChannel), platform::json::Dump(msg)});
  (void)p.Exec(ctx);
}

void HealthBook::emitFailure(const platform::Context& ctx, std::string_view ip, int64_t unit,
                             std::string_view status, int64_t fails, const webhook::Fire& fire) {
  // One timestamp serves the key, the stream entry and the webhook, so they can be matched.
  const std::string now = localNow();
  const bool unreachable = status == kHealthUnreachable;
  const std::string event = unreachable ? "unit_unreachable" : "unit_degraded";
  log::Warn(unreachable ? "unit unreachable" : "unit degraded",
            {{"ip", std::string(ip)}, {"unit", unit}, {"fails", fails}});

  Json health = Json::object();
  health["status"] = std::string(status);
  health["consecutive_fails"] = fails;
  health["last_fail"] = now;
  record(ctx, ip, unit, health, event, fails, now);
  // The gauge reads 0 for ok, 1 for degraded and 2 for unreachable.
  setGauge(ip, unit, unreachable ? 2 : 1);
  if (fire) {
    Json data = Json::object();
    data["ip"] = std::string(ip);
    data["unit"] = unit;
    data["consecutive_fails"] = fails;
    data["last_fail"] = now;
    data["timestamp"] = now;
    // Runs with emit_mu_ still held by the caller, so a sender that blocks delays the next
    // announcement.
    fire(event, ip, data);
  }
}

void HealthBook::emitRecovery(const platform::Context& ctx, std::string_view ip, int64_t unit,
                              std::string_view was, const webhook::Fire& fire) {
  const std::string now = localNow();
  log::Info("unit recovered", {{"ip", std::string(ip)}, {"unit", unit}, {"was", was}});
  // The SET in record replaces the whole value, so last_fail disappears on recovery.
  Json health = Json::object();
  health["status"] = "ok";
  health["consecutive_fails"] = 0;
  health["last_ok"] = now;
  record(ctx, ip, unit, health, "unit_recovered", 0, now);
  if (fire) {
    Json data = Json::object();
    data["ip"] = std::string(ip);
    data["unit"] = unit;
    data["timestamp"] = now;
    fire("unit_recovered", ip, data);
  }
}

bool HealthBook::Due(std::string_view ip, int64_t unit, Clock::time_point now) const {
  std::lock_guard lock(mu_);
  auto it = units_.find(ip);
  if (it == units_.end()) return true;
  auto u = it->second.find(unit);
  // A unit without a retry time is due. With a failure at 100 s and a backoff of 5 s, 104 s is too
  // early and 105 s is due.
  return u == it->second.end() || !u->second.retry_at || now >= *u->second.retry_at;
}

std::optional<std::string> HealthBook::Status(std::string_view ip, int64_t unit) const {
  std::lock_guard lock(mu_);
  auto it = units_.find(ip);
  // An empty result means nothing was recorded yet, which differs from "ok".
  if (it == units_.end()) return std::nullopt;
  auto u = it->second.find(unit);
  if (u == it->second.end()) return std::nullopt;
  return u->second.status;
}

}  // namespace slotd::events
