#pragma once
// Sender: posts webhooks to the targets of the live configuration, the
// service-wide list followed by the list of the controller concerned. Each
// target's "events" filter is applied (empty: every event); the body is
// serialised once and each post goes to the bounded Deliveries, so a call
// returns at once and never waits for a target.

#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_fwd.hpp"
#include "slotd/src/config/config.hpp"
#include "slotd/src/webhook/deliveries.hpp"
#include "slotd/src/webhook/fire.hpp"

namespace slotd::webhook {

// Targets: a copy of the global list, then the list of the first configured
// controller with that IP (nothing more when there is none).
std::vector<config::WebhookConfig> Targets(const config::Config& cfg, std::string_view ip);
// Wants: the entry takes the event (its list is empty or names it exactly).
bool Wants(const config::WebhookConfig& w, std::string_view event);

class Sender {
 public:
  // cfg is read under a shared lock of cfg_mu at every call.
  Sender(const config::Config& cfg, std::shared_mutex& cfg_mu, Deliveries& deliveries)
      : cfg_(cfg), cfg_mu_(cfg_mu), deliveries_(deliveries) {}

  // FireWebhook posts {"data", "event"} to the targets for the controller.
  void FireWebhook(std::string_view event, std::string_view ip, const platform::json::Json& data);
  // Send posts an already serialised body to the entries of `targets` that
  // take the event.
  void Send(const std::vector<config::WebhookConfig>& targets, std::string_view event,
            const std::string& body, bool log_sent);
  // AsFire binds FireWebhook.
  Fire AsFire();

 private:
  const config::Config& cfg_;
  std::shared_mutex& cfg_mu_;
  Deliveries& deliveries_;
};

}  // namespace slotd::webhook
