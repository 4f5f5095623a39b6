/*
 * Makes the event objects, gathers what the loops need into one Env, and adds the loops to the
 * task group. BuildEvents runs first, since EventEnv takes pointers and a callback from what it
 * made. Deps must outlive the loops, because Env holds plain pointers into it.
 */
#include "slotd/src/app/event_wiring.hpp"

#include "slotd/src/app/deps.hpp"
#include "slotd/src/events/health_scanner.hpp"
#include "slotd/src/events/monitor.hpp"
#include "slotd/src/events/poller.hpp"

namespace slotd::app {

void BuildEvents(Deps& deps) {
  deps.health = std::make_shared<events::HealthBook>(*deps.rdb);
  deps.deliveries = std::make_shared<webhook::Deliveries>();
  // The sender takes the deliveries by reference, so they are made first.
  deps.webhooks = std::make_shared<webhook::Sender>(deps.cfg, deps.cfg_mu, *deps.deliveries);
  deps.fire = deps.webhooks->AsFire();
  deps.hub = std::make_shared<hub::EventHub>(*deps.rdb);
}

events::Env EventEnv(Deps& deps) {
  events::Env env;
  env.cfg = &deps.cfg;
  env.cfg_mu = &deps.cfg_mu;
  env.rdb = deps.rdb.get();
  env.schedulers = &deps.schedulers;
  env.cache = &deps.prev_cache;
  env.health = deps.health.get();
  if (auto tel = deps.telemetry) env.count_modbus_error = [tel] { tel->IncModbusError(); };
  // Copied as it stands now: Build replaces deps.fire once the engine exists, so an Env made
  // earlier would keep the sender's own callback.
  env.fire = deps.fire;
  return env;
}

void GoEventLoops(platform::TaskGroup& group, Deps& deps) {
  // The three device loops share this one Env, and each keeps it alive through its capture.
  auto env = std::make_shared<events::Env>(EventEnv(deps));
  // The loops that read the units and write what they find run only while
  // this instance drives the devices; the hub serves viewers either way.
  using foundation::WhenActive;
  group.Go("monitor", WhenActive(deps.instance, [env](const platform::Context& ctx) {
             return events::RunMonitor(ctx, *env);
           }));
  group.Go("poller", WhenActive(deps.instance, [env](const platform::Context& ctx) {
             return events::RunPoller(ctx, *env);
           }));
  if (auto hub = deps.hub)
    group.Go("event hub", [hub](const platform::Context& ctx) { return hub->Run(ctx); });
  group.Go("health scanner", WhenActive(deps.instance, [env](const platform::Context& ctx) {
             return events::RunHealthScanner(ctx, *env);
           }));
}

}  // namespace slotd::app
