#include "paneld/src/worker/monitor.hpp"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "paneld/src/display/manager.hpp"
#include "paneld/src/display/state.hpp"
#include "paneld/src/metrics/metrics.hpp"
#include "paneld/src/worker/ticker.hpp"
#include "platform/log.hpp"
#include "platform/parallel.hpp"
#include "platform/redis.hpp"
#include "platform/timefmt.hpp"

namespace paneld::worker {

namespace log = platform::log;
namespace keys = display::keys;
using platform::Context;

namespace {

struct Probe {
  config::Display display;
  bool done = false;  // false: the display stayed busy, nothing is known
  bool ok = false;
  double ms = 0;
};

Probe probe(display::Manager& mgr, const config::Display& d, std::chrono::milliseconds lock_wait) {
  Probe p{d};
  auto start = std::chrono::steady_clock::now();
  auto r = mgr.TryWithClient(
      d.ip,
      [](display::Conn& c) -> platform::Expected<void> {
        auto v = c.ReadRegister(display::kBrightness);
        if (!v) return std::unexpected(v.error());
        return {};
      },
      lock_wait);
  p.ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!r) return p;
  p.done = true;
  p.ok = bool(*r);
  return p;
}

}  // namespace

void CleanStatusKeys(const Context& ctx, platform::redis::Client& rdb) {
  auto found = rdb.Scan(ctx, "display:*:status", 100);
  if (!found || found->empty()) return;
  if (rdb.Del(ctx, *found)) log::Info("cleaned status keys", {{"count", int64_t(found->size())}});
}

void MonitorCycle(const Context& ctx, const MonitorOptions& opts, platform::redis::Client& rdb,
                  display::Manager& mgr) {
  auto displays = mgr.List();
  if (displays.empty()) return;
  std::vector<Probe> probes(displays.size());
  platform::ParallelFor(displays.size(),
                        [&](size_t i) { probes[i] = probe(mgr, displays[i], opts.lock_wait); });

  std::vector<std::string> status_keys;
  for (const auto& d : displays) status_keys.push_back(keys::Status(d.ip));
  std::vector<std::optional<display::Status>> prev(displays.size());
  if (auto r = rdb.MGet(ctx, status_keys); r && r->size() == displays.size())
    for (size_t i = 0; i < displays.size(); ++i)
      if ((*r)[i]) prev[i] = display::DecodeStatus(*(*r)[i]);

  const std::string now = platform::timefmt::NowRFC3339(platform::timefmt::Zone::kLocal,
                                                        platform::timefmt::Fraction::kNone);
  const auto& m = metrics::Get();
  auto pipe = rdb.NewPipeline();
  for (size_t i = 0; i < displays.size(); ++i) {
    const Probe& p = probes[i];
    const std::string& ip = p.display.ip;
    if (!p.done) continue;
    display::Status st{p.ok, p.ok ? std::optional<double>(display::CutToTenth(p.ms)) : std::nullopt,
                       now};
    pipe.Add({"SET", keys::Status(ip), display::Encode(st)});
    const std::string port = std::to_string(p.display.port);
    if (prev[i] && prev[i]->online && !p.ok) {
      log::Warn("display went offline", {{"ip", ip}});
      pipe.Add({"XADD", keys::kFails, "MAXLEN", "~", "10000", "*", "ip", ip, "port", port,
                "timestamp", now, "event", "display_unreachable"});
    }
    if (prev[i] && !prev[i]->online && p.ok) {
      log::Info("display came back online", {{"ip", ip}});
      pipe.Add({"PUBLISH", keys::kSync, ip});
    }
    if (p.ok && p.ms / 1000.0 > opts.slow_threshold_sec) {
      log::Warn("display slow response", {{"ip", ip}, {"ms", p.ms}});
      pipe.Add({"XADD", keys::kFails, "MAXLEN", "~", "10000", "*", "ip", ip, "port", port,
                "timestamp", now, "event", "display_slow_response", "response_ms",
                fmt::format("{:.1f}", p.ms)});
    }
    m.display_online.With({ip}).Set(p.ok ? 1 : 0);
    m.display_ping_ms.With({ip}).Set(p.ok ? p.ms : 0);
  }
  m.displays_total.Set(double(displays.size()));
  if (pipe.Size() == 0) return;
  if (auto r = pipe.Exec(ctx); !r) log::Error("monitor pipeline failed", {{"error", r.error()}});
}

platform::Expected<void> RunMonitor(const Context& ctx, const MonitorOptions& opts,
                                    platform::redis::Client& rdb, display::Manager& mgr) {
  log::Info("monitor started");
  RunTicking(ctx, opts.interval, true, [&] { MonitorCycle(ctx, opts, rdb, mgr); });
  log::Info("monitor stopped");
  return std::unexpected(
      ctx.Err().value_or(platform::Error("context canceled", platform::ErrorKind::kCanceled)));
}

}  // namespace paneld::worker
