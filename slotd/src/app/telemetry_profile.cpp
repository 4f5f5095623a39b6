/*
 * Condenses the configuration into totals for the usage report and adds the one figure that needs
 * Redis, the controllers currently online.
 */
#include "slotd/src/app/telemetry_profile.hpp"

#include "platform/json.hpp"

namespace slotd::app {

foundation::telemetry::Profile telemetryProfile(const platform::Context& ctx,
                                                const config::Config& cfg,
                                                platform::redis::Client* rdb) {
  foundation::telemetry::Profile p;
  p.demo = cfg.demo;
  p.controllers = int64_t(cfg.controllers.size());
  p.webhooks = int64_t(cfg.webhooks.size());
  for (const auto& c : cfg.controllers) {
    p.units += int64_t(c.AllIDs().size());
    p.device_types[c.device_type]++;
    // Adds to the service-wide count: 2 there plus controllers with 1 and 3 give 6.
    p.webhooks += int64_t(c.webhooks.size());
    // Everything from here on only decides the online count, so a missing client or unreadable
    // status still leaves the controller in the other totals.
    if (!rdb) continue;
    auto v = rdb->Get(ctx, "ptl:" + c.ip + ":status");
    if (!v) continue;
    auto doc = platform::json::Parse(*v);
    if (!doc || !doc->is_object()) continue;
    auto it = doc->find("online");
    if (it != doc->end() && it->is_boolean() && it->get<bool>()) p.controllers_online++;
  }
  return p;
}

}  // namespace slotd::app
