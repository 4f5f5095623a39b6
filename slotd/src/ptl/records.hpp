#pragma once
// The records that describe one unit: what a client asks of it
// (DesiredState), what is known of it (ActualState), a detected button press
// (ButtonEvent) and its identity (DeviceInfo), with their JSON forms. The
// conversion to and from registers lives in registers.hpp.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json_fwd.hpp"

namespace slotd::ptl {

struct DesiredState {
  bool active = false;
  int64_t number = 0;
  int64_t sub = 0;
  std::string color;
};

struct ActualState {
  int64_t unit = 0;
  std::string controller;
  std::string state;  // a state name, "Unknown", or empty when nothing was parsed
  std::string color;  // left out of the JSON when empty
  int64_t number = 0;
  int64_t sub = 0;
  int64_t fun_hold_counter = 0;
  bool btn_led_pressed = false;
  bool btn_fun_pressed = false;
  bool btn_min_pressed = false;
  bool btn_arrows_pressed = false;

  bool operator==(const ActualState&) const = default;
};

struct ButtonEvent {
  int64_t unit = 0;
  std::string controller_ip;
  std::string button_type;  // "led", "fun", "fun_hold", "minus", "arrows"
  std::string timestamp;
  int64_t number = 0;
  int64_t sub = 0;
  int64_t fun_hold_counter = 0;  // left out of the JSON when 0
};

struct DeviceInfo {
  int64_t unit = 0;
  std::string type;
  std::string version;    // left out when empty
  std::string uid;        // left out when empty
  std::string timestamp;  // left out when empty
};

// Button event types.
inline constexpr std::string_view kEventLed = "led";
inline constexpr std::string_view kEventFun = "fun";
inline constexpr std::string_view kEventFunHold = "fun_hold";
inline constexpr std::string_view kEventMinus = "minus";
inline constexpr std::string_view kEventArrows = "arrows";

platform::json::Json ToJson(const DesiredState& s);
platform::json::Json ToJson(const ActualState& s);
platform::json::Json ToJson(const ButtonEvent& e);
platform::json::Json ToJson(const DeviceInfo& d);

// Compact JSON text of a record, as stored in Redis and published.
std::string ToJsonText(const ActualState& s);
std::string ToJsonText(const ButtonEvent& e);

// InactiveState: the record of a unit known only to be switched off
// ({"unit", "controller", "state": "Deactivated"}, everything else zero).
ActualState InactiveState(std::string_view controller, int64_t unit);

// DecodeActualState fills `out` from stored JSON text. Members are matched
// by key without regard to case; a member of the wrong type is skipped and
// the others are still taken. Returns false when the text is not JSON, is
// not an object, or some member did not fit (the members that fit are set).
bool DecodeActualState(std::string_view text, ActualState& out);

}  // namespace slotd::ptl
