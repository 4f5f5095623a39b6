/*
 * Compares a TCP probe of each configured controller with the status stored in Redis and reports
 * only the differences. A cycle probes first, then reads the old statuses, and only then queues
 * the new ones with any stream entries in one pipeline, since writing earlier would overwrite the
 * state to compare with. No state is kept in memory between cycles. RunMonitor calls
 * CleanStatusKeys once, before the first cycle.
 */
#include "slotd/src/events/monitor.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>

#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/redis.hpp"
#include "platform/tcp_probe.hpp"
#include "platform/timefmt.hpp"
#include "slotd/src/events/intervals.hpp"
#include "slotd/src/metrics/metrics.hpp"
#include "slotd/src/ptl/keys.hpp"

namespace slotd::events {

namespace log = platform::log;
using platform::Context;
using platform::json::Json;

namespace {

constexpr std::chrono::milliseconds kProbeTimeout{2000};
constexpr std::string_view kStatusPrefix = "ptl:";
constexpr std::string_view kStatusSuffix = ":status";

bool isIPAddress(const std::string& s) {
  unsigned char buf[sizeof(in6_addr)];
  // The buffer has the size of an IPv6 address, so the shorter IPv4 form fits too; inet_pton
  // returns 1 only for text it could parse.
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

struct Probe {
  std::string ip;
  int64_t port = 0;
  bool ok = false;
};

// previousOnline: the "online" of a stored status; none when the value is
// missing or not a JSON object with a boolean "online".
std::optional<bool> previousOnline(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  auto doc = platform::json::Parse(*v);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("online");
  return it != doc->end() && it->is_boolean() && it->get<bool>();
}

std::vector<Probe> probeAll(const Env& env) {
  std::vector<Probe> probes;
  bool demo = false;
  {
    // The controllers are copied under the lock so that cfg_mu is not held while the probes wait,
    // which can take the whole time-out.
    std::shared_lock lock(*env.cfg_mu);
    demo = env.cfg->demo;
    for (const auto& c : env.cfg->controllers) probes.push_back({c.ip, c.port, false});
  }
  if (demo) {
    for (auto& p : probes) p.ok = true;
    return probes;
  }
  // Every controller at once, from this thread: silent ones cost the
  // time-out once, and no worker shared with the routes.
  std::vector<platform::ProbeTarget> targets;
  for (const auto& p : probes) targets.push_back({p.ip, int(p.port)});
  auto got = platform::ProbeTCPAll(targets, kProbeTimeout);
  for (size_t i = 0; i < probes.size(); ++i) probes[i].ok = got[i].has_value();
  return probes;
}

}  // namespace

bool IsControllerStatusKey(std::string_view key, const std::vector<std::string>& configured) {
  // The length check keeps prefix and suffix from sharing a colon: "ptl:status" has 10 characters,
  // passes both text tests, and would make the length below wrap around (10 - 4 - 7). At exactly
  // 11 the address would be empty.
  if (key.size() <= kStatusPrefix.size() + kStatusSuffix.size() ||
      !key.starts_with(kStatusPrefix) || !key.ends_with(kStatusSuffix))
    return false;
  const std::string addr(
      key.substr(kStatusPrefix.size(), key.size() - kStatusPrefix.size() - kStatusSuffix.size()));
  // Cutting by position, not at colons, keeps an IPv6 address whole; the configured list admits
  // controllers given by host name.
  return isIPAddress(addr) ||
         std::find(configured.begin(), configured.end(), addr) != configured.end();
}

int64_t CleanStatusKeys(const Context& ctx, const Env& env) {
  auto found = env.rdb->Scan(ctx, "ptl:*:status", 100);
  if (!found) return 0;
  const auto configured = ControllerIPs(env);
  std::vector<std::string> doomed;
  for (auto& k : *found)
    if (IsControllerStatusKey(k, configured)) doomed.push_back(std::move(k));
  if (doomed.empty()) return 0;
  (void)env.rdb->Del(ctx, doomed);
  log::Info("cleaned status keys", {{"count", int64_t(doomed.size())}});
  return int64_t(doomed.size());
}

void MonitorCycle(const Context& ctx, const Env& env) {
  const std::vector<Probe> probes = probeAll(env);
  if (probes.empty() || ctx.Done()) return;
  std::vector<std::string> names;
  for (const auto& p : probes) names.push_back(keys::Status(p.ip));
  std::vector<std::optional<std::string>> before(probes.size());
  // If the read fails or its size differs, before stays all empty: the cycle still stores statuses
  // but reports no change.
  if (auto v = env.rdb->MGet(ctx, names); v && v->size() == probes.size()) before = std::move(*v);
  const std::string now = platform::timefmt::NowRFC3339(platform::timefmt::Zone::kLocal,
                                                        platform::timefmt::Fraction::kNone);
  auto pipe = env.rdb->NewPipeline();
  for (size_t i = 0; i < probes.size(); ++i) {
    const Probe& p = probes[i];
    Json status = Json::object();
    status["online"] = p.ok;
    // Set for offline controllers too, so it gives the time of the check, not of the last answer.
    status["last_seen"] = now;
    pipe.Add({"SET", names[i], platform::json::Dump(status)});
    const auto was = previousOnline(before[i]);
    Json data = Json::object();
    data["ip"] = p.ip;
    data["timestamp"] = now;
    // Without an earlier status neither branch runs, so a newly added controller raises no event.
    // Going offline also adds a stream entry; coming back is only logged and sent to the webhook.
    if (was && *was && !p.ok) {
      log::Warn("controller went offline", {{"ip", p.ip}});
      pipe.Add({"XADD", std::string(keys::kFailsStream), "MAXLEN", "~",
                std::to_string(keys::kFailsMaxLen), "*", "ip", p.ip, "port", std::to_string(p.port),
                "timestamp", now, "event", "controller_unreachable"});
      if (env.fire) env.fire("controller_offline", p.ip, data);
    } else if (was && !*was && p.ok) {
      log::Info("controller came back online", {{"ip", p.ip}});
      if (env.fire) env.fire("controller_online", p.ip, data);
    }
    metrics::Get().ptl_controller_online.With({p.ip}).Set(p.ok ? 1 : 0);
  }
  // A failure is only logged; the next cycle compares with whatever status Redis then holds.
  if (auto r = pipe.Exec(ctx); !r) log::Error("monitor pipeline failed", {{"error", r.error()}});
}

platform::Expected<void> RunMonitor(const Context& ctx, const Env& env) {
  std::chrono::nanoseconds period;
  {
    std::shared_lock lock(*env.cfg_mu);
    period = env.cfg->monitor_interval;
  }
  period = PositiveOr(period, kDefaultMonitorInterval, "monitor_interval_sec");
  log::Info("monitor started");
  // Once the old keys are gone, the first cycle has nothing to compare with and does not report
  // changes that happened while the monitor was down.
  CleanStatusKeys(ctx, env);
  auto next = std::chrono::steady_clock::now();
  do {
    MonitorCycle(ctx, env);
    // The period counts from start to start: with 5 s, a cycle of 2 s is followed by a wait of 3
    // s.
    next += period;
    if (const auto now = std::chrono::steady_clock::now(); next < now) next = now;
  } while (ctx.WaitFor(next - std::chrono::steady_clock::now()));
  log::Info("monitor stopped");
  return std::unexpected(StopError(ctx));
}

}  // namespace slotd::events
