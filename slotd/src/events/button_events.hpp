#pragma once
// Button events: the rising edges between two readings of a unit, and what
// each detected press becomes (log line, stream entry, channel message,
// metric, statistic), plus the data of the "button" webhook that detected
// and simulated presses share.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.hpp"
#include "platform/json_fwd.hpp"
#include "platform/redis.hpp"
#include "slotd/src/ptl/records.hpp"

namespace slotd::events {

// DetectButtonEvents: the event types of the rising edges from prev to cur,
// in the order led, fun, fun_hold (hold counter grew), minus, arrows.
std::vector<std::string_view> DetectButtonEvents(const ptl::ActualState& prev,
                                                 const ptl::ActualState& cur);

// EmitButtonEvent logs the event, adds it to "ptl:events", publishes it on
// "ptl:button_events", counts it in "ptl_button_events_total" and in
// "ptl:stats:buttons". Redis errors are ignored.
void EmitButtonEvent(const platform::Context& ctx, platform::redis::Client& rdb,
                     const ptl::ButtonEvent& e);

// ButtonWebhookData: {"event": "button", "ip", "unit", "button_type",
// "number", "sub", "fun_hold_counter", "timestamp"}.
platform::json::Json ButtonWebhookData(std::string_view ip, int64_t unit, std::string_view type,
                                       int64_t number, int64_t sub, int64_t counter,
                                       std::string_view timestamp);

}  // namespace slotd::events
