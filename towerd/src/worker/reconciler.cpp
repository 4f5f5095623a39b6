#include "towerd/src/worker/reconciler.hpp"

#include <fmt/format.h>

#include "foundation/desired_state.hpp"
#include "foundation/keyed_runner.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/redis.hpp"
#include "towerd/src/config/registry.hpp"
#include "towerd/src/metrics/metrics.hpp"
#include "towerd/src/relay/client.hpp"
#include "towerd/src/worker/state.hpp"

namespace towerd::worker {

namespace log = platform::log;
using platform::Context;

namespace {

// Boards reconciled at the same time; each holds one thread while it waits
// on its board.
constexpr size_t kMaxParallelBoards = 32;

// switchColors switches every colour the lighthouse has, in name order.
// Returns whether all switched and whether any output was switched; names
// it has no output for are collected in unknown.
struct SwitchOutcome {
  bool ok = true;
  bool switched = false;
  std::vector<std::string> unknown;
};

SwitchOutcome switchColors(const Context& ctx, platform::redis::Client& rdb, relay::Client& relay,
                           const config::LighthouseEntry& e, const LighthouseState& want) {
  const auto& m = metrics::Get();
  SwitchOutcome out;
  for (const auto& [color, on] : want.colors) {
    auto it = e.colors.find(color);
    if (it == e.colors.end()) {
      out.unknown.push_back(color);
      continue;
    }
    int64_t output = it->second;
    auto start = std::chrono::steady_clock::now();
    auto r = relay.SetOutput(ctx, e.relay_ip, output, on, e.auth_user, e.auth_pass);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    m.relay_request_duration_seconds.With({e.relay_ip, "set_output"}).Observe(took.count());
    if (!r) {
      m.relay_requests_total.With({e.relay_ip, "set_output", "error"}).Inc();
      log::Error("reconcile failed",
                 {{"id", e.id}, {"color", color}, {"output", output}, {"error", r.error()}});
      (void)rdb.XAdd(ctx, kFailsStream, kFailsMaxLen,
                     {{"id", e.id},
                      {"relay_ip", e.relay_ip},
                      {"output", std::to_string(output)},
                      {"color", color},
                      {"error", r.error().Message()},
                      {"timestamp", NowRFC3339()}});
      out.ok = false;
      return out;
    }
    m.relay_requests_total.With({e.relay_ip, "set_output", "ok"}).Inc();
    out.switched = true;
  }
  return out;
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string s;
  for (const auto& n : names) {
    if (!s.empty()) s += ",";
    s += n;
  }
  return s;
}

}  // namespace

void ReconcileLighthouse(const Context& ctx, platform::redis::Client& rdb,
                         const config::Registry& reg, relay::Client& relay, const std::string& id) {
  auto want = GetState(ctx, rdb, DesiredKey(id));
  if (!want) return;
  auto have = GetState(ctx, rdb, AppliedKey(id));
  if (have && have->generation >= want->generation) return;
  // A lighthouse removed from the configuration is left alone.
  auto e = reg.Get(id);
  if (!e) {
    log::Warn("reconciler: unknown lighthouse", {{"id", id}});
    return;
  }
  log::Info("reconciling lighthouse", {{"id", id}, {"generation", want->generation}});
  SwitchOutcome sw = switchColors(ctx, rdb, relay, *e, *want);
  if (!sw.ok) return;
  if (!sw.unknown.empty())
    log::Warn("reconciler: unknown colors skipped",
              {{"id", id}, {"colors", joinNames(sw.unknown)}});
  // The board is only known to answer when an output was actually switched.
  if (sw.switched) {
    auto status = fmt::format(R"({{"online":true,"ping_ms":null,"last_seen":"{}"}})", NowRFC3339());
    (void)rdb.Set(ctx, StatusKey(e->relay_ip), status);
  }
  auto stored = foundation::desired::StoreIfNewer(ctx, rdb, AppliedKey(id), EncodeState(*want),
                                                  want->generation);
  if (!stored) {
    log::Error("write applied state failed", {{"id", id}, {"error", stored.error()}});
    return;
  }
  (void)rdb.Publish(ctx, AppliedChannel(id), "ok");
  log::Info("lighthouse reconciled", {{"id", id}, {"generation", want->generation}});
  std::vector<std::pair<std::string, std::string>> fields = {
      {"generation", std::to_string(want->generation)}};
  for (const auto& [color, on] : want->colors) fields.emplace_back(color, on ? "true" : "false");
  (void)rdb.XAdd(ctx, HistoryKey(id), kHistoryMaxLen, fields);
}

platform::Expected<void> RunReconciler(const Context& ctx, std::chrono::nanoseconds period,
                                       platform::redis::Client& rdb, const config::Registry& reg,
                                       relay::Client& relay) {
  log::Info("reconciler started");
  // One group per board: its lighthouses in order, boards side by side.
  foundation::KeyedRunner runner(
      "reconciler", kMaxParallelBoards,
      [&](const Context& job_ctx, const std::string&, std::vector<std::string> ids) {
        for (const auto& id : ids) {
          if (job_ctx.Done()) return;
          ReconcileLighthouse(job_ctx, rdb, reg, relay, id);
        }
      });
  auto notify = [&](const std::string& id) {
    auto e = reg.Get(id);
    runner.Notify(e ? e->relay_ip : std::string(), id);
  };
  auto tickAll = [&] {
    for (const auto& e : reg.List()) runner.Notify(e.relay_ip, e.id);
  };
  std::unique_ptr<platform::redis::Subscription> sub;
  auto next_tick = platform::Clock::now() + period;
  while (!ctx.Done()) {
    auto now = platform::Clock::now();
    if (now >= next_tick) {
      tickAll();
      next_tick = now + period;
    }
    if (!sub) {
      auto s = rdb.Subscribe(ctx, {kSyncChannel});
      if (!s) {
        log::Error("reconciler subscribe failed", {{"error", s.error()}});
        platform::SleepFor(ctx,
                           std::min<platform::Duration>(next_tick - now, std::chrono::seconds(1)));
        continue;
      }
      sub = std::move(*s);
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - now) +
                std::chrono::milliseconds(1);
    auto msg = sub->Receive(ctx, wait);
    if (!msg) {
      if (!msg.error().Is(platform::ErrorKind::kDeadline) && !ctx.Done())
        platform::SleepFor(ctx, std::chrono::milliseconds(200));
      continue;
    }
    log::Debug("reconciler sync notification", {{"id", msg->payload}});
    notify(msg->payload);
  }
  log::Info("reconciler stopped");
  runner.Stop();
  if (sub) sub->Close();
  return std::unexpected(*ctx.Err());
}

}  // namespace towerd::worker
