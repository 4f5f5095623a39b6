/*
 * Turns each probe cycle into status keys, notifications and gauges. The device kit's monitor
 * calls RecordCycle through the callback set in NewMonitor; RecordCycle reads the stored statuses,
 * compares them with the new results and queues its writes in one pipeline. Transitions are judged
 * from the status keys alone, as nothing here is kept in memory between cycles.
 */
#include "towerd/src/worker/monitor.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/redis.hpp"
#include "towerd/src/config/registry.hpp"
#include "towerd/src/metrics/metrics.hpp"
#include "towerd/src/worker/state.hpp"

namespace towerd::worker {

namespace log = platform::log;
namespace device = foundation::device;
using platform::json::Json;

namespace {

struct PrevStatus {
  bool online = false;
  std::string last_seen;
};

// Returns nothing for a missing key, bad JSON or a value that is not an object. A field that is
// absent or of the wrong type keeps its default, so an object without online counts as offline.
std::optional<PrevStatus> decodeStatus(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  auto j = platform::json::Parse(*v);
  if (!j || !j->is_object()) return std::nullopt;
  PrevStatus s;
  if (auto it = j->find("online"); it != j->end() && it->is_boolean()) s.online = it->get<bool>();
  if (auto it = j->find("last_seen"); it != j->end() && it->is_string())
    s.last_seen = it->get<std::string>();
  return s;
}

}  // namespace

void CleanStatusKeys(const platform::Context& ctx, platform::redis::Client& rdb) {
  auto keys = rdb.Scan(ctx, "relay:*:status", 100);
  if (!keys) {
    log::Error("scan status keys failed", {{"error", keys.error()}});
    return;
  }
  // DEL without keys is an error in Redis.
  if (keys->empty()) return;
  if (rdb.Del(ctx, *keys)) log::Info("cleaned status keys", {{"count", int64_t(keys->size())}});
}

void SetTotals(const config::Registry& reg) {
  const auto& m = metrics::Get();
  m.relays_total.Set(double(reg.RelayIPs().size()));
  m.lighthouses_total.Set(double(reg.List().size()));
}

void RecordCycle(const platform::Context& ctx, const Env& env,
                 const std::vector<device::ProbeResult>& results) {
  // Refreshed even in a cycle without results.
  SetTotals(env.reg);
  if (results.empty()) return;
  std::vector<const device::ProbeResult*> rs;
  for (const auto& r : results) rs.push_back(&r);
  std::sort(rs.begin(), rs.end(),
            [](const auto* a, const auto* b) { return a->device->Key() < b->device->Key(); });

  std::vector<std::string> keys;
  for (const auto* r : rs) keys.push_back(StatusKey(r->device->Key()));
  // rs, keys and prev share one index. If the read fails, prev stays empty: no board counts as
  // gone or returned, yet each status is still written and published.
  std::vector<std::optional<PrevStatus>> prev(rs.size());
  if (auto got = env.rdb.MGet(ctx, keys); got && got->size() == rs.size())
    for (size_t i = 0; i < rs.size(); ++i) prev[i] = decodeStatus((*got)[i]);

  std::string now = NowRFC3339();
  const auto& m = metrics::Get();
  // Boards removed since the probes were queued are left out, under the
  // lock a configuration change takes before it deletes their keys.
  std::shared_lock hold(env.keys_mu);
  auto pipe = env.rdb.NewPipeline();
  for (size_t i = 0; i < rs.size(); ++i) {
    const auto& r = *rs[i];
    const std::string& ip = r.device->Key();
    if (r.device->Removed() || !env.reg.HasRelay(ip)) continue;
    int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(r.elapsed).count();
    Json st = Json::object();
    st["online"] = r.ok;
    // The integer division cuts to tenths of a millisecond: 12345 microseconds give 123, then
    // 12.3.
    st["ping_ms"] = r.ok ? Json(double(micros / 100) / 10.0) : Json(nullptr);
    // An offline board carries its old last_seen forward; one with none gets no such field.
    std::string last_seen = r.ok ? now : (prev[i] ? prev[i]->last_seen : "");
    if (!last_seen.empty()) st["last_seen"] = last_seen;
    pipe.Add({"SET", StatusKey(ip), platform::json::Dump(st)});
    // Needs an earlier online status, so a board first found offline adds no failure entry.
    if (prev[i] && prev[i]->online && !r.ok) {
      log::Warn("relay went offline", {{"ip", ip}});
      pipe.Add({"XADD", kFailsStream, "MAXLEN", "~", std::to_string(kFailsMaxLen), "*", "ip", ip,
                "timestamp", now, "event", "relay_unreachable"});
    }
    if (prev[i] && !prev[i]->online && r.ok) {
      log::Info("relay came back online", {{"ip", ip}});
      for (const auto& id : env.reg.LighthousesByRelay(ip)) pipe.Add({"PUBLISH", kSyncChannel, id});
    }
    // A board without an earlier status is announced too, whatever its state.
    if (!prev[i] || prev[i]->online != r.ok) pipe.Add({"PUBLISH", kStatusChannel, ip});
    m.relay_online.With({ip}).Set(r.ok ? 1 : 0);
    // The gauge keeps the fraction, 12.345 for 12345 microseconds, and shows 0 when offline where
    // the status key has null.
    m.relay_ping_ms.With({ip}).Set(r.ok ? double(micros) / 1000.0 : 0);
  }
  if (pipe.Size() == 0) return;
  // The keys lock is still held here, so these writes land before a configuration change deletes
  // keys. The gauges are already set and stay so if the pipeline fails.
  if (auto r = pipe.Exec(ctx); !r) log::Error("monitor pipeline failed", {{"error", r.error()}});
}

std::unique_ptr<device::StatusMonitor> NewMonitor(device::Fleet& fleet, device::Driver& driver,
                                                  const Env& env, std::chrono::nanoseconds period,
                                                  std::chrono::nanoseconds probe_wait) {
  device::MonitorOptions opts;
  opts.interval = period;
  opts.probe_wait = probe_wait;
  // The callback holds a reference to env, which must therefore outlive the monitor.
  return std::make_unique<device::StatusMonitor>(
      fleet, driver, opts,
      [&env](const platform::Context& ctx, const std::vector<device::ProbeResult>& results,
             const std::vector<device::DevicePtr>&) { RecordCycle(ctx, env, results); });
}

platform::Expected<void> RunMonitor(const platform::Context& ctx, device::StatusMonitor& m) {
  log::Info("monitor started");
  auto done = m.Run(ctx);
  log::Info("monitor stopped");
  return done;
}

}  // namespace towerd::worker
