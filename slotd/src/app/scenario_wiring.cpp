/*
 * Ties the scenario engine to the rest of the service through callbacks. NewEngine gives the
 * engine its Redis client, its settings and the hooks of EngineHooks, which turn its requests into
 * unit states, controller snapshots and version reads over the device pool. EngineWebhooks builds
 * the separate callback that picks the webhook targets of an event. These callbacks hold deps by
 * reference, so deps must outlive the engine and every copy of them.
 */
#include "slotd/src/app/scenario_wiring.hpp"

#include <chrono>

#include "platform/json.hpp"
#include "platform/log.hpp"
#include "slotd/src/app/deps.hpp"
#include "slotd/src/apply/apply.hpp"
#include "slotd/src/ptl/conn.hpp"
#include "slotd/src/ptl/pool.hpp"
#include "slotd/src/webhook/sender.hpp"

namespace slotd::app {

using platform::Context;
using platform::Expected;

// Digits are ignored once n has reached 2^58; below that, n * 10 + 9 stays under 2.9e18 and fits
// int64_t. Dots carry no weight: "1.05" and "10.5" both give 105.
int64_t VersionNumber(std::string_view text) {
  int64_t n = 0;
  for (char ch : text)
    if (ch >= '0' && ch <= '9' && n < (int64_t(1) << 58)) n = n * 10 + (ch - '0');
  return n;
}

scenario::Hooks EngineHooks(Deps& deps) {
  scenario::Hooks h;
  h.apply = [&deps](const Context& ctx, const std::string& ip, int64_t unit,
                    const ptl::DesiredState& s) {
    return app::ApplyDesiredState(ctx, deps, ip, unit, s.active, s.number, s.sub, s.color);
  };
  h.apply_async = [&deps](const Context& ctx, const std::string& ip, int64_t unit,
                          const ptl::DesiredState& s, scenario::Hooks::ApplyDone done) {
    deps.apply->ApplyAsync(ctx, ip, unit, s, std::move(done));
  };
  h.apply_controller = [&deps](
                           const Context& ctx, const std::string& ip,
                           const std::vector<scenario::ApplyUnitDesc>& units) -> Expected<int64_t> {
    std::vector<apply::ApplyUnit> list;
    list.reserve(units.size());
    for (const auto& u : units) list.push_back({u.unit, u.active, u.number, u.sub, u.color});
    // The pipeline rejects a snapshot whose sequence is not above the last one applied to the
    // controller. Wall-clock nanoseconds keep rising across restarts, which a counter starting at
    // zero would not.
    const int64_t seq = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    auto r = app::ApplyController(ctx, deps, ip, seq, list);
    if (!r.error.empty()) return platform::Fail(r.error);
    return r.units_written;
  };
  h.read_version = [&deps](const Context&, const std::string& ip,
                           int64_t unit) -> Expected<int64_t> {
    ptl::VersionInfo info;
    auto r = deps.pool->WithConn(ip, [&](ptl::Conn& c) -> Expected<void> {
      info = c.ReadVersion(uint8_t(unit));
      // A failed read is reported inside info, so it becomes the callback's own error here;
      // otherwise its version text would be parsed as if the read had succeeded.
      if (info.error) return std::unexpected(*info.error);
      return {};
    });
    if (!r) return std::unexpected(r.error());
    return VersionNumber(info.version);
  };
  return h;
}

scenario::WebhookHook EngineWebhooks(Deps& deps) {
  return [&deps](std::string event, std::string ip, platform::json::Json payload) {
    if (!deps.webhooks) return;
    if (!event.starts_with("task_")) {
      deps.webhooks->FireWebhook(event, ip, payload);
      return;
    }
    // The task's controller IPs, each once, separated by single blanks.
    std::vector<config::WebhookConfig> targets;
    {
      // Targets are copied out so that the configuration lock is released before Send.
      std::shared_lock lock(deps.cfg_mu);
      targets = deps.cfg.webhooks;
      size_t start = 0;
      // For "a b" the passes start at 0 and 2, and the next start, 4, ends the loop. An empty
      // string or a trailing blank gives an empty piece, which matches no controller.
      while (start <= ip.size()) {
        size_t end = ip.find(' ', start);
        if (end == std::string::npos) end = ip.size();
        const std::string one = ip.substr(start, end - start);
        for (const auto& c : deps.cfg.controllers) {
          if (!one.empty() && c.ip == one) {
            targets.insert(targets.end(), c.webhooks.begin(), c.webhooks.end());
            break;
          }
        }
        start = end + 1;
      }
    }
    deps.webhooks->Send(targets, event, platform::json::Dump(payload), true);
  };
}

void ResumeTasks(const Context& ctx, Deps& deps) {
  if (auto r = deps.engine->ResumeStored(ctx); !r)
    platform::log::Warn("resume of stored tasks failed", {{"error", r.error()}});
}

std::unique_ptr<scenario::Engine> NewEngine(Deps& deps, scenario::WebhookHook webhook) {
  scenario::EngineSettings settings;
  settings.max_tasks = deps.tuning.max_tasks;
  // Evaluated under the lock at each call, so a changed limit is seen without a new engine,
  // whereas max_tasks is copied once.
  settings.concurrency = [&deps] {
    std::shared_lock lock(deps.cfg_mu);
    return deps.cfg.task_concurrency;
  };
  settings.controllers = [&deps] {
    std::vector<scenario::DemoController> out;
    std::shared_lock lock(deps.cfg_mu);
    out.reserve(deps.cfg.controllers.size());
    for (const auto& c : deps.cfg.controllers) out.push_back({c.ip, c.AllIDs()});
    return out;
  };
  return std::make_unique<scenario::Engine>(deps.rdb, EngineHooks(deps), std::move(webhook),
                                            std::move(settings));
}

}  // namespace slotd::app
