/*
 * Chooses which webhooks get an event and hands one post per match to deliveries_, so callers do
 * not wait for the network.
 */
#include "slotd/src/webhook/sender.hpp"

#include <algorithm>
#include <mutex>

#include "platform/json.hpp"

namespace slotd::webhook {

using platform::json::Json;

// The general webhooks come first, then those of the first controller with this IP; an unknown IP
// gets the general ones alone.
std::vector<config::WebhookConfig> Targets(const config::Config& cfg, std::string_view ip) {
  std::vector<config::WebhookConfig> out = cfg.webhooks;
  for (const auto& c : cfg.controllers) {
    if (c.ip != ip) continue;
    out.insert(out.end(), c.webhooks.begin(), c.webhooks.end());
    break;
  }
  return out;
}

// An empty event list subscribes to everything.
bool Wants(const config::WebhookConfig& w, std::string_view event) {
  return w.events.empty() || std::find(w.events.begin(), w.events.end(), event) != w.events.end();
}

void Sender::FireWebhook(std::string_view event, std::string_view ip, const Json& data) {
  std::vector<config::WebhookConfig> targets;
  {
    // The lock covers only the copying of targets; building the body and queueing run without it.
    std::shared_lock lock(cfg_mu_);
    targets = Targets(cfg_, ip);
  }
  if (targets.empty()) return;
  Json body = Json::object();
  body["data"] = data;
  body["event"] = std::string(event);
  Send(targets, event, platform::json::Dump(body), false);
}

void Sender::Send(const std::vector<config::WebhookConfig>& targets, std::string_view event,
                  const std::string& body, bool log_sent) {
  for (const auto& t : targets)
    if (Wants(t, event)) deliveries_.Add({t.url, std::string(event), body, log_sent});
}

// The callback holds this, so the Sender must outlive every copy of it.
Fire Sender::AsFire() {
  return [this](std::string_view event, std::string_view ip, const Json& data) {
    FireWebhook(event, ip, data);
  };
}

}  // namespace slotd::webhook
