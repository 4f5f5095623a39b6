#pragma once
// JSON forms of slotd's configuration records, for the code that loads and
// saves them and for the routes that show and change them. Include from
// source files only (pulls in the JSON library).

#include "platform/json.hpp"
#include "slotd/src/config/config.hpp"

namespace slotd::config {

using platform::json::Json;

// Encoders write members in record order with the record's omission rules.
Json ToJson(const WebhookConfig& w);
Json ToJson(const Controller& c);
Json ToJson(const std::vector<Controller>& cs);
Json ToJson(const std::vector<WebhookConfig>& ws);
// The whole record: every member that has a JSON key, "webhooks" left out
// when empty.
Json ToJson(const Config& c);
// PublicJson: the record as answers and exports show it, the Redis password
// masked ("redis://:***@host").
Json PublicJson(const Config& c);

// Decoders match keys without regard to case and keep defaults for absent
// or null members; a wrong JSON type is an error.
Expected<WebhookConfig> DecodeWebhook(const Json& v);
Expected<Controller> DecodeController(const Json& v);
// DecodeConfig applies a document to a record that already holds values.
Expected<void> DecodeConfig(const Json& v, Config& cfg);

// FinishControllers: port 0 becomes 502, an empty device type "2Sub_4Count".
void FinishControllers(std::vector<Controller>& cs);

}  // namespace slotd::config
