#include "towerd/src/worker/reconciler.hpp"

#include <fmt/format.h>

#include "foundation/desired_state.hpp"
#include "foundation/instance.hpp"
#include "platform/log.hpp"
#include "platform/redis.hpp"
#include "towerd/src/config/registry.hpp"
#include "towerd/src/metrics/metrics.hpp"
#include "towerd/src/relay/client.hpp"
#include "towerd/src/worker/state.hpp"

namespace towerd::worker {

namespace log = platform::log;
namespace device = foundation::device;
using platform::Context;

namespace {

// SwitchOutcome: whether every colour switched, whether the board answered
// the failing request, whether any output was switched, and the colour
// names the lighthouse has no output for.
struct SwitchOutcome {
  bool ok = true;
  bool answered = true;
  bool switched = false;
  std::vector<std::string> unknown;
  int64_t output = 0;  // the failing output
  std::string color;   // the failing colour
  platform::Error error;
};

// switchColors switches every colour the lighthouse has, in name order,
// stopping at the first failure.
SwitchOutcome switchColors(const Context& ctx, const Env& env, relay::Connection& conn,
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
    auto r = env.relay.SetOutput(ctx, conn, output, on, e.auth_user, e.auth_pass, &out.answered);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    m.relay_request_duration_seconds.With({e.relay_ip, "set_output"}).Observe(took.count());
    if (!r) {
      m.relay_requests_total.With({e.relay_ip, "set_output", "error"}).Inc();
      out.ok = false;
      out.output = output;
      out.color = color;
      out.error = r.error();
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

void recordFailure(const Context& ctx, const Env& env, device::Device& board,
                   const config::LighthouseEntry& e, const SwitchOutcome& sw) {
  // A removed board's job ends quietly: its cancelled request is no failure.
  WriteKeys(env, board, e.id, [&] {
    log::Error("reconcile failed",
               {{"id", e.id}, {"color", sw.color}, {"output", sw.output}, {"error", sw.error}});
    (void)env.rdb.XAdd(ctx, kFailsStream, kFailsMaxLen,
                       {{"id", e.id},
                        {"relay_ip", e.relay_ip},
                        {"output", std::to_string(sw.output)},
                        {"color", sw.color},
                        {"error", sw.error.Message()},
                        {"timestamp", NowRFC3339()}});
  });
}

void recordApplied(const Context& ctx, const Env& env, device::Device& board,
                   const config::LighthouseEntry& e, const LighthouseState& want, bool switched) {
  WriteKeys(env, board, e.id, [&] {
    // The board is only known to answer when an output was actually switched.
    if (switched) {
      auto status =
          fmt::format(R"({{"online":true,"ping_ms":null,"last_seen":"{}"}})", NowRFC3339());
      (void)env.rdb.Set(ctx, StatusKey(e.relay_ip), status);
    }
    auto stored = foundation::desired::StoreIfNewer(ctx, env.rdb, AppliedKey(e.id),
                                                    EncodeState(want), want.generation);
    if (!stored) {
      log::Error("write applied state failed", {{"id", e.id}, {"error", stored.error()}});
      return;
    }
    (void)env.rdb.Publish(ctx, AppliedChannel(e.id), "ok");
    log::Info("lighthouse reconciled", {{"id", e.id}, {"generation", want.generation}});
    std::vector<std::pair<std::string, std::string>> fields = {
        {"generation", std::to_string(want.generation)}};
    for (const auto& [color, on] : want.colors) fields.emplace_back(color, on ? "true" : "false");
    (void)env.rdb.XAdd(ctx, HistoryKey(e.id), kHistoryMaxLen, fields);
  });
}

// needsBoard: some colour of the state has an output, so applying it takes
// an exchange with the board.
bool needsBoard(const config::LighthouseEntry& e, const LighthouseState& want) {
  for (const auto& [color, _] : want.colors)
    if (e.colors.contains(color)) return true;
  return false;
}

// reconcileLighthouse: false when the board did not answer. Once it has not
// (silent), lighthouses that need an exchange with it are left for the next
// pass instead of waiting for it again; the others are still applied.
bool reconcileLighthouse(const Context& ctx, const Env& env, device::Device& board,
                         const std::string& id, bool silent) {
  auto want = GetState(ctx, env.rdb, DesiredKey(id));
  if (!want) return true;
  auto have = GetState(ctx, env.rdb, AppliedKey(id));
  if (have && have->generation >= want->generation) return true;
  auto e = env.reg.Get(id);
  // Moved to another board or removed meanwhile: not this board's business.
  if (!e || e->relay_ip != board.Key()) return true;
  if (silent && needsBoard(*e, *want)) return false;
  log::Info("reconciling lighthouse", {{"id", id}, {"generation", want->generation}});
  SwitchOutcome sw;
  (void)board.WithConn(ctx, [&](device::Connection& c) -> platform::Expected<void> {
    sw = switchColors(ctx, env, static_cast<relay::Connection&>(c), *e, *want);
    if (!sw.ok) return std::unexpected(sw.error);
    return {};
  });
  // The lease ran out while switching: the active instance applies the
  // state, this one records nothing.
  if (!sw.ok && !foundation::Fence()) return true;
  if (!sw.ok) {
    recordFailure(ctx, env, board, *e, sw);
    return sw.answered;
  }
  if (!sw.unknown.empty())
    log::Warn("reconciler: unknown colors skipped",
              {{"id", id}, {"colors", joinNames(sw.unknown)}});
  recordApplied(ctx, env, board, *e, *want, sw.switched);
  return true;
}

}  // namespace

void ReconcileBoard(const Context& ctx, const Env& env, device::Device& board,
                    const std::vector<std::string>& ids) {
  bool silent = false;
  for (const auto& id : ids) {
    if (ctx.Done() || board.Removed() || !foundation::Fence()) return;
    if (!reconcileLighthouse(ctx, env, board, id, silent)) silent = true;
  }
}

std::unique_ptr<device::Reconciler> NewReconciler(device::Fleet& fleet, const Env& env,
                                                  std::chrono::nanoseconds period) {
  device::ReconcilerOptions opts;
  opts.sync_channel = kSyncChannel;
  opts.interval = period;
  opts.subscribe_failed = "reconciler subscribe failed";
  opts.item_attribute = "id";
  return std::make_unique<device::Reconciler>(
      fleet, opts,
      [&env](const std::string& id) {
        auto e = env.reg.Get(id);
        return e ? e->relay_ip : std::string();
      },
      [&env] {
        std::vector<std::pair<std::string, std::string>> items;
        for (const auto& e : env.reg.List()) items.emplace_back(e.relay_ip, e.id);
        return items;
      },
      [&env](const Context& ctx, device::Device& board, const std::vector<std::string>& ids) {
        ReconcileBoard(ctx, env, board, ids);
      },
      [&env](const Context& ctx, const std::string& id) {
        // Only a lighthouse that has a desired state is worth a warning.
        if (GetState(ctx, env.rdb, DesiredKey(id)))
          log::Warn("reconciler: unknown lighthouse", {{"id", id}});
      });
}

platform::Expected<void> RunReconciler(const Context& ctx, device::Reconciler& r,
                                       platform::redis::Client& rdb) {
  log::Info("reconciler started");
  auto done = r.Run(ctx, rdb);
  log::Info("reconciler stopped");
  return done;
}

}  // namespace towerd::worker
