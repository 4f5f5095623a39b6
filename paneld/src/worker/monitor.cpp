/*
 * Turns periodic probe results into stored statuses, gauges, log lines and stream entries.
 * RunMonitor runs a StatusMonitor whose callback passes each cycle to RecordCycle, which cuts it
 * into batches for recordBatch. That compares each result with the status stored in Redis by an
 * earlier cycle and queues the batch's writes in one pipeline. As no earlier status is kept in
 * memory, deleting the keys with CleanStatusKeys also makes the next cycle start without
 * transitions.
 */
#include "paneld/src/worker/monitor.hpp"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "paneld/src/display/manager.hpp"
#include "paneld/src/display/state.hpp"
#include "paneld/src/metrics/metrics.hpp"
#include "platform/log.hpp"
#include "platform/redis.hpp"
#include "platform/timefmt.hpp"

namespace paneld::worker {

namespace log = platform::log;
namespace keys = display::keys;
using foundation::device::ProbeResult;
using platform::Context;

void CleanStatusKeys(const Context& ctx, platform::redis::Client& rdb) {
  auto found = rdb.Scan(ctx, "display:*:status", 100);
  // DEL without a key is an error in Redis, so an empty result ends here, as does a failed scan.
  if (!found || found->empty()) return;
  if (rdb.Del(ctx, *found)) log::Info("cleaned status keys", {{"count", int64_t(found->size())}});
}

namespace {

// Displays recorded per round trip: each one stays held (registered) until
// its batch is written, and a batch keeps few locks held at once.
constexpr size_t kRecordBatch = 32;

void recordBatch(const Context& ctx, const MonitorOptions& opts, platform::redis::Client& rdb,
                 std::span<const ProbeResult> results) {
  const auto& m = metrics::Get();
  // Held registered until the pipeline has run: a display removed meanwhile
  // gets no status key and no gauge back.
  std::vector<foundation::device::Device::Holder> holds;
  // These pointers lead into results, which must outlive the call. The indexes of live,
  // status_keys and prev match, so i means the same display in all three.
  std::vector<const ProbeResult*> live;
  for (const auto& r : results)
    if (auto h = r.device->Hold()) {
      holds.push_back(std::move(*h));
      live.push_back(&r);
    }
  if (live.empty()) return;

  std::vector<std::string> status_keys;
  for (const auto* r : live) status_keys.push_back(keys::Status(r->device->Key()));
  // An empty entry means that the earlier status is unknown, because the read failed, the key is
  // missing or the value did not decode. The new status is still written, but no transition is
  // reported.
  std::vector<std::optional<display::Status>> prev(live.size());
  if (auto got = rdb.MGet(ctx, status_keys); got && got->size() == live.size())
    for (size_t i = 0; i < live.size(); ++i)
      if ((*got)[i]) prev[i] = display::DecodeStatus(*(*got)[i]);

  const std::string now = platform::timefmt::NowRFC3339(platform::timefmt::Zone::kLocal,
                                                        platform::timefmt::Fraction::kNone);
  auto pipe = rdb.NewPipeline();
  for (size_t i = 0; i < live.size(); ++i) {
    const ProbeResult& p = *live[i];
    const std::string& ip = p.device->Key();
    const double ms = std::chrono::duration<double, std::milli>(p.elapsed).count();
    // The stored time is cut to a tenth of a millisecond; a failed probe stores none, so its
    // elapsed time is not taken for a ping.
    display::Status st{p.ok, p.ok ? std::optional<double>(display::CutToTenth(ms)) : std::nullopt,
                       now};
    pipe.Add({"SET", keys::Status(ip), display::Encode(st)});
    const auto settings = p.device->Settings();
    // any_cast throws if the device's settings hold another type than config::Display.
    const std::string port = std::to_string(std::any_cast<const config::Display&>(settings).port);
    // Only the change is reported: the cycle that finds a display dead stores it as offline, so
    // the next failed probe sees an offline predecessor and adds nothing. The ~ lets Redis trim
    // the stream to roughly 10000 entries, which is cheaper than an exact cut.
    if (prev[i] && prev[i]->online && !p.ok) {
      log::Warn("display went offline", {{"ip", ip}});
      pipe.Add({"XADD", keys::kFails, "MAXLEN", "~", "10000", "*", "ip", ip, "port", port,
                "timestamp", now, "event", "display_unreachable"});
    }
    // The message is queued after the SET of the same display, so the online status is stored
    // before subscribers hear of it.
    if (prev[i] && !prev[i]->online && p.ok) {
      log::Info("display came back online", {{"ip", ip}});
      pipe.Add({"PUBLISH", keys::kSync, ip});
    }
    // The threshold is in seconds: at the default 0.3 an answer after 350 ms counts as 0.35 and is
    // reported. Unlike a transition, this repeats in each slow cycle.
    if (p.ok && ms / 1000.0 > opts.slow_threshold_sec) {
      log::Warn("display slow response", {{"ip", ip}, {"ms", ms}});
      pipe.Add({"XADD", keys::kFails, "MAXLEN", "~", "10000", "*", "ip", ip, "port", port,
                "timestamp", now, "event", "display_slow_response", "response_ms",
                fmt::format("{:.1f}", ms)});
    }
    // The gauges are set directly and not through the pipeline, so they are current even when Exec
    // fails.
    m.display_online.With({ip}).Set(p.ok ? 1 : 0);
    m.display_ping_ms.With({ip}).Set(p.ok ? ms : 0);
  }
  if (auto r = pipe.Exec(ctx); !r) log::Error("monitor pipeline failed", {{"error", r.error()}});
}

}  // namespace

void RecordCycle(const Context& ctx, const MonitorOptions& opts, platform::redis::Client& rdb,
                 const std::vector<ProbeResult>& results, size_t displays) {
  // This is the number of all displays, including those without a result in this cycle, so it can
  // exceed results.size().
  metrics::Get().displays_total.Set(double(displays));
  // 70 results make batches of 32, 32 and 6; the minimum keeps the last one within the vector.
  for (size_t i = 0; i < results.size(); i += kRecordBatch)
    recordBatch(ctx, opts, rdb,
                std::span(results).subspan(i, std::min(kRecordBatch, results.size() - i)));
}

platform::Expected<void> RunMonitor(const Context& ctx, const MonitorOptions& opts,
                                    platform::redis::Client& rdb, display::Manager& mgr) {
  log::Info("monitor started");
  // The time-out sets how long a cycle waits for its probes: 3 s would give 2 * 3 + 1 = 7 s.
  const auto timeout = mgr.Driver().Options().timeout;
  foundation::device::StatusMonitor mon(
      mgr.Devices(), mgr.Driver(),
      // A probe of a display that stops answering takes a request time-out
      // and a reconnect; the cycle waits that long for it.
      {.interval = opts.interval, .probe_wait = 2 * timeout + std::chrono::seconds(1)},
      [&](const Context& c, const std::vector<ProbeResult>& results,
          const std::vector<foundation::device::DevicePtr>& all) {
        // Each failed probe is reported to the manager once, before the cycle is recorded.
        for (const auto& r : results)
          if (!r.ok) mgr.Failed();
        RecordCycle(c, opts, rdb, results, all.size());
      });
  auto out = mon.Run(ctx);
  log::Info("monitor stopped");
  return out;
}

}  // namespace paneld::worker
