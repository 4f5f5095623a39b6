/*
 * Applies changes to the controller list in a fixed order: check, save to disk, replace the live
 * list, then adjust the running parts. Add, Update and Remove go through commit for the middle
 * steps, while Import saves and replaces the whole record itself. Afterwards bringUp, tearDown or
 * follow brings the bus, pool, readings, tasks and Redis keys in line with the new entry. These
 * helpers work on copies taken under the configuration lock, because they run after it is
 * released.
 */
#include "slotd/src/manage/controllers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "foundation/url_mask.hpp"
#include "platform/ipaddr.hpp"
#include "platform/log.hpp"
#include "platform/redis.hpp"
#include "slotd/src/ptl/keys.hpp"
#include "slotd/src/ptl/pool.hpp"
#include "slotd/src/worker/prev_cache.hpp"

namespace slotd::manage {

namespace log = platform::log;
using platform::Context;

namespace {

constexpr std::string_view kEndBeforeStart = "end_id must be >= start_id";
constexpr std::string_view kSaveFailed = "disk write failed";

std::unexpected<Refusal> Refuse(Refusal::Kind kind, std::string message) {
  return std::unexpected(Refusal{kind, std::move(message)});
}
std::unexpected<Refusal> Invalid(std::string message) {
  return Refuse(Refusal::Kind::kInvalid, std::move(message));
}
std::unexpected<Refusal> NotFound(const std::string& ip) {
  return Refuse(Refusal::Kind::kNotFound, fmt::format("controller {} not found", ip));
}

// The first ID out of range refuses the whole list. An empty list passes, and repeated IDs are not
// looked for.
Result<void> CheckIDs(const std::vector<int64_t>& ids) {
  for (int64_t id : ids)
    if (!config::ValidUnitID(id))
      return Invalid(fmt::format("PTL id {} вне допустимого диапазона 1-247", id));
  return {};
}

Result<void> NormaliseRange(int64_t& start, int64_t& end) {
  if (start <= 0) start = 1;
  if (end > config::kMaxUnitID) end = config::kMaxUnitID;
  if (end < start) return Invalid(std::string(kEndBeforeStart));
  return {};
}

// The units of `before` that `after` no longer has.
std::vector<int64_t> UnitsGone(const std::vector<int64_t>& before,
                               const std::vector<int64_t>& after) {
  // Going from units 1, 2, 3 to 2, 3, 4 yields only 1; added units are not reported.
  std::vector<int64_t> gone;
  for (int64_t u : before)
    if (std::find(after.begin(), after.end(), u) == after.end()) gone.push_back(u);
  return gone;
}

// The result points into the vector, so for the live list it is valid only while the configuration
// lock is held. Callers copy the entry before they unlock.
const config::Controller* Find(const std::vector<config::Controller>& cs, const std::string& ip) {
  auto it = std::find_if(cs.begin(), cs.end(), [&](const auto& c) { return c.ip == ip; });
  return it == cs.end() ? nullptr : &*it;
}

// The first entry of each address: the parts of a controller are keyed by
// its address, so a repeated one adds nothing.
std::vector<config::Controller> FirstOfEach(const std::vector<config::Controller>& cs) {
  // Order is kept: entries A, B, A give A, B with the settings of the first A.
  std::vector<config::Controller> out;
  std::set<std::string> seen;
  for (const auto& c : cs)
    if (seen.insert(c.ip).second) out.push_back(c);
  return out;
}

}  // namespace

// A non-empty ID list takes precedence, and the range members are then neither checked nor
// changed.
Result<void> NormaliseUnits(config::Controller& c) {
  if (!c.ids.empty()) return CheckIDs(c.ids);
  return NormaliseRange(c.start_id, c.end_id);
}

// Takes the configuration lock itself, so it must not be called by a thread that already holds it.
bool Controllers::demo() const {
  std::shared_lock lock(*parts_.cfg_mu);
  return parts_.cfg->demo;
}

Result<config::Controller> Controllers::Add(const Context& ctx, config::Controller c) {
  // Webhooks sent with a new controller are discarded; they are set through Update or Import.
  c.webhooks.clear();
  if (!platform::IsIPAddress(c.ip)) return Invalid("invalid IP address");
  if (c.port <= 0) c.port = config::kDefaultModbusPort;
  if (auto r = NormaliseUnits(c); !r) return std::unexpected(r.error());
  if (c.device_type.empty()) c.device_type = config::kDefaultDeviceType;

  // Held until the return, so the duplicate check below stays true through the save and the
  // bring-up although the configuration lock is dropped in between.
  std::lock_guard change(change_mu_);
  {
    std::shared_lock lock(*parts_.cfg_mu);
    if (Find(parts_.cfg->controllers, c.ip))
      return Refuse(Refusal::Kind::kConflict, fmt::format("controller {} already exists", c.ip));
  }
  auto saved =
      commit([&c](std::vector<config::Controller>& cs) { cs.push_back(c); }, Saved::kControllers);
  if (!saved) return std::unexpected(saved.error());
  bringUp(ctx, c, demo());
  log::Info("controller added", {{"ip", c.ip}, {"units", int64_t(c.AllIDs().size())}});
  return c;
}

Result<config::Controller> Controllers::Update(const Context& ctx, const std::string& ip,
                                               const ControllerPatch& patch) {
  std::lock_guard change(change_mu_);
  config::Controller was, next;
  {
    std::shared_lock lock(*parts_.cfg_mu);
    const auto* found = Find(parts_.cfg->controllers, ip);
    if (!found) return NotFound(ip);
    // A copy, needed after the commit: follow compares it with the new entry to find a changed
    // endpoint and units that went away.
    was = *found;
  }
  next = was;
  // Everything is checked before anything changes.
  if (patch.ids && !patch.ids->empty()) {
    // A non-empty ID list wins over range members sent in the same patch. The range is zeroed
    // below so that the entry has one way of addressing.
    if (auto r = CheckIDs(*patch.ids); !r) return std::unexpected(r.error());
    next.ids = *patch.ids;
    next.start_id = 0;
    next.end_id = 0;
  } else if (patch.start_id || patch.end_id || patch.ids) {
    // Range addressing only when a range member was sent (or the ID list
    // was emptied); an update of other members keeps the ID list.
    int64_t start = patch.start_id && *patch.start_id > 0 ? *patch.start_id : next.start_id;
    // A value of 0 or less counts as not sent: a controller at 1..10 patched with end 20 becomes
    // 1..20. An entry whose range was zeroed by an earlier ID list needs an end here, because 0..0
    // normalises to 1..0 and is refused.
    int64_t end = patch.end_id && *patch.end_id > 0 ? *patch.end_id : next.end_id;
    if (auto r = NormaliseRange(start, end); !r) return std::unexpected(r.error());
    next.start_id = start;
    next.end_id = end;
    next.ids.clear();
  }
  if (patch.port && *patch.port > 0) next.port = *patch.port;
  if (patch.device_type && !patch.device_type->empty()) next.device_type = *patch.device_type;
  if (patch.webhooks) next.webhooks = *patch.webhooks;
  auto saved = commit(
      [&](std::vector<config::Controller>& cs) {
        for (auto& c : cs)
          if (c.ip == ip) {
            // Matched by address again, since commit works on a fresh copy of the list.
            c = next;
            break;
          }
      },
      Saved::kWholeRecord);
  if (!saved) return std::unexpected(saved.error());
  follow(ctx, was, next, demo());
  log::Info("controller updated", {{"ip", ip}});
  return next;
}

Result<void> Controllers::Remove(const Context& ctx, const std::string& ip) {
  std::lock_guard change(change_mu_);
  config::Controller removed;
  {
    std::shared_lock lock(*parts_.cfg_mu);
    const auto* found = Find(parts_.cfg->controllers, ip);
    if (!found) return NotFound(ip);
    removed = *found;
  }
  auto saved = commit(
      [&ip](std::vector<config::Controller>& cs) {
        auto it = std::find_if(cs.begin(), cs.end(), [&](const auto& c) { return c.ip == ip; });
        if (it != cs.end()) cs.erase(it);
      },
      Saved::kControllers);
  if (!saved) return std::unexpected(saved.error());
  // Works from the copy taken above, because the live list no longer has the entry whose units
  // must be cleaned up.
  tearDown(ctx, removed, fmt::format("controller {} removed", ip));
  log::Info("controller removed", {{"ip", ip}});
  return {};
}

Result<void> Controllers::Import(const Context& ctx, config::Config next) {
  std::lock_guard change(change_mu_);
  std::vector<config::Controller> before;
  {
    std::shared_lock lock(*parts_.cfg_mu);
    // An exported document carries the masked password: the one in use stays.
    next.redis_url = foundation::config::KeepURLPassword(next.redis_url, parts_.cfg->redis_url);
    // The import is written to the file already in use, whatever path the document carries.
    next.config_path = parts_.cfg->config_path;
    // Access control is the running service's: an imported document can
    // neither turn it off nor add tokens.
    next.access = parts_.cfg->access;
    next.access_document = parts_.cfg->access_document;
    before = parts_.cfg->controllers;
  }
  {
    std::lock_guard save(*parts_.save_mu);
    // Saved before ApplyEnvOverrides runs, so that call's changes to next stay out of the file. A
    // failed save returns here with the live record and all running parts untouched.
    if (auto r = config::SaveConfig(next.config_path, next); !r) {
      log::Error("import save failed", {{"error", r.error().Message()}});
      return Refuse(Refusal::Kind::kSaveFailed, std::string(kSaveFailed));
    }
  }
  // The live record is what a restart would load from the saved file.
  config::ApplyEnvOverrides(next);
  next.ComputeDurations();
  {
    std::unique_lock lock(*parts_.cfg_mu);
    *parts_.cfg = next;
  }
  // The pool's mode is switched before any controller is brought up or followed under the new
  // configuration.
  parts_.pool->SetDemo(next.demo);
  // Both lists are reduced to one entry per address, so no controller is torn down or brought up
  // twice. With A and B before and B and C after, A is torn down, B is followed and C is brought
  // up.
  const auto old_list = FirstOfEach(before);
  const auto new_list = FirstOfEach(next.controllers);
  for (const auto& c : old_list)
    if (!Find(new_list, c.ip))
      tearDown(ctx, c, fmt::format("controller {} removed by a configuration import", c.ip));
  for (const auto& c : new_list) {
    if (const auto* was = Find(old_list, c.ip))
      follow(ctx, *was, c, next.demo);
    else
      bringUp(ctx, c, next.demo);
  }
  log::Info("config imported", {{"controllers", int64_t(next.controllers.size())}});
  return {};
}

void Controllers::bringUp(const Context& ctx, const config::Controller& c, bool demo) {
  // Readings left from an earlier life of the address mean nothing now.
  for (int64_t u : c.AllIDs()) parts_.readings->Invalidate(c.ip, u);
  // The pool entry is in place before the bus scheduler starts.
  setEndpoint(c);
  parts_.start_bus(c.ip);
  if (demo && parts_.seed_demo) parts_.seed_demo(ctx, c);
}

void Controllers::tearDown(const Context& ctx, const config::Controller& c,
                           const std::string& reason) {
  // Tasks first: a task waiting on this bus sees its command fail when the
  // scheduler stops, and ends instead of waiting for presses that never come.
  if (parts_.end_tasks) parts_.end_tasks(c.ip, std::nullopt, reason);
  // The bus stops before its pool entry and the Redis keys are removed, so commands still queued
  // fail instead of running against a controller being dismantled.
  parts_.stop_bus(c.ip);
  parts_.pool->RemoveController(c.ip);
  forgetUnits(ctx, c.ip, c.AllIDs());
  (void)parts_.rdb->Del(ctx, {keys::AppliedSeq(c.ip), keys::Status(c.ip)});
}

void Controllers::follow(const Context& ctx, const config::Controller& was,
                         const config::Controller& now, bool demo) {
  // The scheduler is kept running in either case; only the pool entry is replaced, and only when
  // the port or device type differs, so other updates leave the connection alone.
  if (was.port != now.port || was.device_type != now.device_type) setEndpoint(now);
  // Shrinking 1..5 to 1..3 gives 4 and 5: tasks with commands on them end first, then their
  // readings and keys are dropped. Units that stay keep their state.
  const auto gone = UnitsGone(was.AllIDs(), now.AllIDs());
  if (!gone.empty()) {
    if (parts_.end_tasks)
      parts_.end_tasks(now.ip, gone,
                       fmt::format("unit no longer configured on controller {}", now.ip));
    forgetUnits(ctx, now.ip, gone);
  }
  if (demo && parts_.seed_demo) parts_.seed_demo(ctx, now);
}

void Controllers::setEndpoint(const config::Controller& c) {
  const ptl::Endpoint endpoint{c.ip, c.port, c.device_type};
  // The pool keeps the endpoint it was given: a new port means a new entry,
  // which also closes the connection to the old one.
  parts_.pool->RemoveController(c.ip);
  // A failure is only logged, because by now the change is already saved and live.
  if (auto r = parts_.pool->AddController(endpoint); !r)
    log::Warn("controller pool entry not replaced", {{"ip", c.ip}, {"error", r.error()}});
}

void Controllers::forgetUnits(const Context& ctx, const std::string& ip,
                              const std::vector<int64_t>& units) {
  // Drops the poller's memory along with the keys, so a unit configured again later is not
  // compared with an old reading.
  for (int64_t u : units) {
    parts_.readings->Invalidate(ip, u);
    (void)parts_.rdb->Del(ctx, {keys::Actual(ip, u), keys::SoftPress(ip, u), keys::Health(ip, u)});
  }
}

Result<void> Controllers::commit(
    const std::function<void(std::vector<config::Controller>&)>& change, Saved what) {
  // Held from the copy to the replacement, so another writer using this lock cannot save a
  // different list in between.
  std::lock_guard save(*parts_.save_mu);
  config::Config next;
  {
    std::shared_lock lock(*parts_.cfg_mu);
    // Working on a copy lets readers use the live record during the disk write, and a failed save
    // needs no undoing.
    next = *parts_.cfg;
  }
  change(next.controllers);
  auto r = what == Saved::kWholeRecord
               ? config::SaveConfig(next.config_path, next)
               : config::SaveControllers(next.config_path, next.controllers);
  if (!r) {
    log::Error(what == Saved::kWholeRecord ? "save config failed" : "failed to persist controllers",
               {{"error", r.error().Message()}});
    return Refuse(Refusal::Kind::kSaveFailed, std::string(kSaveFailed));
  }
  std::unique_lock lock(*parts_.cfg_mu);
  // Only the list is moved back. Replacing the whole record would revert other members changed
  // since the copy was taken.
  parts_.cfg->controllers = std::move(next.controllers);
  return {};
}

}  // namespace slotd::manage
