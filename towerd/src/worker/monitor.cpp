#include "towerd/src/worker/monitor.hpp"

#include <algorithm>
#include <optional>

#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/parallel.hpp"
#include "platform/redis.hpp"
#include "towerd/src/config/registry.hpp"
#include "towerd/src/metrics/metrics.hpp"
#include "towerd/src/relay/client.hpp"
#include "towerd/src/worker/state.hpp"

namespace towerd::worker {

namespace log = platform::log;
using platform::json::Json;

namespace {

struct PingResult {
  std::string ip;
  bool ok = false;
  std::chrono::nanoseconds elapsed{0};
};

struct PrevStatus {
  bool online = false;
  std::string last_seen;
};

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
  if (keys->empty()) return;
  if (rdb.Del(ctx, *keys)) log::Info("cleaned status keys", {{"count", int64_t(keys->size())}});
}

void MonitorCycle(const platform::Context& ctx, platform::redis::Client& rdb,
                  const config::Registry& reg, relay::Client& relay) {
  std::vector<std::string> ips = reg.RelayIPs();
  if (ips.empty()) return;
  std::sort(ips.begin(), ips.end());
  std::vector<PingResult> results(ips.size());
  platform::ParallelFor(ips.size(), [&](size_t i) {
    results[i].ip = ips[i];
    auto r = relay.Ping(ctx, ips[i]);
    if (r) {
      results[i].ok = true;
      results[i].elapsed = *r;
    }
  });
  if (ctx.Done()) return;

  std::vector<std::string> keys;
  for (const auto& ip : ips) keys.push_back(StatusKey(ip));
  std::vector<std::optional<PrevStatus>> prev(ips.size());
  if (auto got = rdb.MGet(ctx, keys); got && got->size() == ips.size())
    for (size_t i = 0; i < ips.size(); ++i) prev[i] = decodeStatus((*got)[i]);

  std::string now = NowRFC3339();
  const auto& m = metrics::Get();
  auto pipe = rdb.NewPipeline();
  size_t lighthouses = 0;
  for (size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    auto ids = reg.LighthousesByRelay(r.ip);
    lighthouses += ids.size();
    int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(r.elapsed).count();
    Json st = Json::object();
    st["online"] = r.ok;
    st["ping_ms"] = r.ok ? Json(double(micros / 100) / 10.0) : Json(nullptr);
    std::string last_seen = r.ok ? now : (prev[i] ? prev[i]->last_seen : "");
    if (!last_seen.empty()) st["last_seen"] = last_seen;
    pipe.Add({"SET", StatusKey(r.ip), platform::json::Dump(st)});
    if (prev[i] && prev[i]->online && !r.ok) {
      log::Warn("relay went offline", {{"ip", r.ip}});
      pipe.Add({"XADD", kFailsStream, "MAXLEN", "~", std::to_string(kFailsMaxLen), "*", "ip", r.ip,
                "timestamp", now, "event", "relay_unreachable"});
    }
    if (prev[i] && !prev[i]->online && r.ok) {
      log::Info("relay came back online", {{"ip", r.ip}});
      for (const auto& id : ids) pipe.Add({"PUBLISH", kSyncChannel, id});
    }
    if (!prev[i] || prev[i]->online != r.ok) pipe.Add({"PUBLISH", kStatusChannel, r.ip});
    m.relay_online.With({r.ip}).Set(r.ok ? 1 : 0);
    m.relay_ping_ms.With({r.ip}).Set(r.ok ? double(micros) / 1000.0 : 0);
  }
  m.relays_total.Set(double(ips.size()));
  m.lighthouses_total.Set(double(lighthouses));
  if (auto r = pipe.Exec(ctx); !r) log::Error("monitor pipeline failed", {{"error", r.error()}});
}

platform::Expected<void> RunMonitor(const platform::Context& ctx, std::chrono::nanoseconds period,
                                    platform::redis::Client& rdb, const config::Registry& reg,
                                    relay::Client& relay) {
  log::Info("monitor started");
  auto next = platform::Clock::now();
  while (!ctx.Done()) {
    MonitorCycle(ctx, rdb, reg, relay);
    // Ticks that fell due during a long cycle are merged into one.
    next += period;
    auto now = platform::Clock::now();
    if (next < now) next = now;
    if (!platform::SleepFor(ctx, next - now)) break;
  }
  log::Info("monitor stopped");
  return std::unexpected(*ctx.Err());
}

}  // namespace towerd::worker
