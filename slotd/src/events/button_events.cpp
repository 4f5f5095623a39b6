/*
 * Turns two successive readings of a unit into button presses and reports a press to the log,
 * Redis and metrics. Detection is a pure comparison and keeps nothing between calls, so the caller
 * supplies the previous reading. ButtonWebhookData only builds the payload and sends nothing.
 */
#include "slotd/src/events/button_events.hpp"

#include <fmt/format.h>

#include "platform/json.hpp"
#include "platform/log.hpp"
#include "slotd/src/metrics/metrics.hpp"
#include "slotd/src/ptl/keys.hpp"

namespace slotd::events {

using platform::json::Json;

std::vector<std::string_view> DetectButtonEvents(const ptl::ActualState& prev,
                                                 const ptl::ActualState& cur) {
  std::vector<std::string_view> out;
  // A button held across both readings gives no second event, and a release gives none.
  if (!prev.btn_led_pressed && cur.btn_led_pressed) out.push_back(ptl::kEventLed);
  if (!prev.btn_fun_pressed && cur.btn_fun_pressed) out.push_back(ptl::kEventFun);
  // Growth counts once, whatever its size: 2 to 5 gives one event, and a reset from 5 to 0 gives
  // none.
  if (cur.fun_hold_counter > prev.fun_hold_counter) out.push_back(ptl::kEventFunHold);
  if (!prev.btn_min_pressed && cur.btn_min_pressed) out.push_back(ptl::kEventMinus);
  if (!prev.btn_arrows_pressed && cur.btn_arrows_pressed) out.push_back(ptl::kEventArrows);
  return out;
}

void EmitButtonEvent(const platform::Context& ctx, platform::redis::Client& rdb,
                     const ptl::ButtonEvent& e) {
  platform::log::Info("button event",
                      {{"ip", e.controller_ip}, {"unit", e.unit}, {"type", e.button_type}});
  const std::string text = ptl::ToJsonText(e);
  // One round trip, in the order the consumers expect: the stream entry
  // exists before the message announcing it.
  auto p = rdb.NewPipeline();
  // With "~" Redis trims approximately, so the stream may run somewhat over kEventsMaxLen.
  p.Add({"XADD", std::string(keys::kEventsStream), "MAXLEN", "~",
         std::to_string(keys::kEventsMaxLen), "*", "data", text});
  p.Add({"PUBLISH", std::string(keys::kButtonEventsChannel), text});
  // HINCRBY starts a missing field at 0, so a new combination needs no setup.
  p.Add({"HINCRBY", std::string(keys::kStatsButtons),
         fmt::format("{}:{}:{}", e.controller_ip, e.unit, e.button_type), "1"});
  (void)p.Exec(ctx);
  // The metric has no unit label; counts per unit are in the hash above.
  metrics::Get().ptl_button_events_total.With({e.controller_ip, e.button_type}).Inc();
}

Json ButtonWebhookData(std::string_view ip, int64_t unit, std::string_view type, int64_t number,
                       int64_t sub, int64_t counter, std::string_view timestamp) {
  Json j = Json::object();
  j["event"] = "button";
  j["ip"] = std::string(ip);
  j["unit"] = unit;
  j["button_type"] = std::string(type);
  j["number"] = number;
  j["sub"] = sub;
  j["fun_hold_counter"] = counter;
  j["timestamp"] = std::string(timestamp);
  return j;
}

}  // namespace slotd::events
