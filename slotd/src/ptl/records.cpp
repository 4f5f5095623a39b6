/*
 * Turns unit records into JSON and reads stored unit states back. The ToJson overloads build
 * objects and leave out certain empty or zero members; ToJsonText gives the compact text, with a
 * hand-written fast path for ActualState. DecodeActualState goes the other way and fills a record
 * member by member through the Take helpers, which leave a field alone when its member is absent,
 * null or of the wrong type. The keys in ToJson, in the fast path and in the decoder must agree,
 * or a stored state loses fields when read back.
 */
#include "slotd/src/ptl/records.hpp"

#include <iterator>

#include <fmt/format.h>

#include "platform/json.hpp"
#include "slotd/src/ptl/constants.hpp"

namespace slotd::ptl {

using platform::json::Json;

Json ToJson(const DesiredState& s) {
  Json j = Json::object();
  j["active"] = s.active;
  j["number"] = s.number;
  j["sub"] = s.sub;
  j["color"] = s.color;
  return j;
}

Json ToJson(const ActualState& s) {
  Json j = Json::object();
  j["unit"] = s.unit;
  j["controller"] = s.controller;
  j["state"] = s.state;
  // Absent rather than empty, and the decoder accepts a missing color, so a record without one
  // survives the round trip.
  if (!s.color.empty()) j["color"] = s.color;
  j["number"] = s.number;
  j["sub"] = s.sub;
  j["fun_hold_counter"] = s.fun_hold_counter;
  j["btn_led_pressed"] = s.btn_led_pressed;
  j["btn_fun_pressed"] = s.btn_fun_pressed;
  j["btn_min_pressed"] = s.btn_min_pressed;
  j["btn_arrows_pressed"] = s.btn_arrows_pressed;
  return j;
}

Json ToJson(const ButtonEvent& e) {
  Json j = Json::object();
  j["unit"] = e.unit;
  j["controller_ip"] = e.controller_ip;
  j["button_type"] = e.button_type;
  j["timestamp"] = e.timestamp;
  j["number"] = e.number;
  j["sub"] = e.sub;
  if (e.fun_hold_counter != 0) j["fun_hold_counter"] = e.fun_hold_counter;
  return j;
}

Json ToJson(const DeviceInfo& d) {
  Json j = Json::object();
  j["unit"] = d.unit;
  j["type"] = d.type;
  if (!d.version.empty()) j["version"] = d.version;
  if (!d.uid.empty()) j["uid"] = d.uid;
  if (!d.timestamp.empty()) j["timestamp"] = d.timestamp;
  return j;
}

namespace {

// plain: a text the JSON writer copies as it is (printable ASCII without
// the characters it escapes).
bool plain(std::string_view s) {
  // Bytes of non-ASCII UTF-8 text lie above 0x7e, so such text takes the slower way through the
  // JSON writer. Empty text counts as plain.
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&')
      return false;
  return true;
}

}  // namespace

// A member added to ToJson(ActualState) must be added here at the same place, or the text would
// depend on which of the two paths wrote it.
std::string ToJsonText(const ActualState& s) {
  // The poller writes one record per reading, thousands a second: written
  // directly, byte for byte as the JSON writer would write the object, when
  // no text needs escaping (IPs, state and colour names never do).
  if (!plain(s.controller) || !plain(s.state) || !plain(s.color))
    return platform::json::Dump(ToJson(s));
  std::string out;
  out.reserve(256);
  // The inserter holds just a pointer to out, so the same one serves all three appends and their
  // returned iterators can be ignored.
  auto it = std::back_inserter(out);
  // Doubled braces are fmt's escape for a single one. The later pieces start with their own comma,
  // so an empty color leaves no gap: the text runs on as "state":"Deactivated","number":0.
  fmt::format_to(it, R"({{"unit":{},"controller":"{}","state":"{}")", s.unit, s.controller,
                 s.state);
  if (!s.color.empty()) fmt::format_to(it, R"(,"color":"{}")", s.color);
  fmt::format_to(it,
                 R"(,"number":{},"sub":{},"fun_hold_counter":{},"btn_led_pressed":{},)"
                 R"("btn_fun_pressed":{},"btn_min_pressed":{},"btn_arrows_pressed":{}}})",
                 s.number, s.sub, s.fun_hold_counter, s.btn_led_pressed, s.btn_fun_pressed,
                 s.btn_min_pressed, s.btn_arrows_pressed);
  return out;
}
std::string ToJsonText(const ButtonEvent& e) { return platform::json::Dump(ToJson(e)); }

ActualState InactiveState(std::string_view controller, int64_t unit) {
  ActualState s;
  s.unit = unit;
  s.controller = std::string(controller);
  s.state = std::string(kStateDeactivated);
  return s;
}

namespace {

// Returns false only for a member that is present and does not fit; absent or null is fine and
// keeps the field's value. A number with a fraction part, even 3.0, is not taken as an integer.
bool TakeInt(const Json& obj, std::string_view key, int64_t& field) {
  const Json* v = platform::json::FindCI(obj, key);
  if (!v || v->is_null()) return true;
  if (v->is_number_integer()) {
    // Without this check 9223372036854775808, one above the largest int64_t, would turn into a
    // negative number.
    if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) return false;
    field = v->get<int64_t>();
    return true;
  }
  return false;
}

bool TakeString(const Json& obj, std::string_view key, std::string& field) {
  const Json* v = platform::json::FindCI(obj, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  field = v->get<std::string>();
  return true;
}

bool TakeBool(const Json& obj, std::string_view key, bool& field) {
  const Json* v = platform::json::FindCI(obj, key);
  if (!v || v->is_null()) return true;
  if (!v->is_boolean()) return false;
  field = v->get<bool>();
  return true;
}

}  // namespace

// Members missing from the text keep what `out` held before, so pass a fresh record unless old
// values are meant to show through.
bool DecodeActualState(std::string_view text, ActualState& out) {
  auto doc = platform::json::Parse(text);
  if (!doc) return false;
  // The text null is accepted as a record without members: `out` stays untouched and the result is
  // true.
  if (doc->is_null()) return true;
  if (!doc->is_object()) return false;
  const Json& o = *doc;
  // The operator &= evaluates its right side even when ok is already false, unlike &&, so one bad
  // member does not stop those after it from being taken.
  bool ok = true;
  ok &= TakeInt(o, "unit", out.unit);
  ok &= TakeString(o, "controller", out.controller);
  ok &= TakeString(o, "state", out.state);
  ok &= TakeString(o, "color", out.color);
  ok &= TakeInt(o, "number", out.number);
  ok &= TakeInt(o, "sub", out.sub);
  ok &= TakeInt(o, "fun_hold_counter", out.fun_hold_counter);
  ok &= TakeBool(o, "btn_led_pressed", out.btn_led_pressed);
  ok &= TakeBool(o, "btn_fun_pressed", out.btn_fun_pressed);
  ok &= TakeBool(o, "btn_min_pressed", out.btn_min_pressed);
  ok &= TakeBool(o, "btn_arrows_pressed", out.btn_arrows_pressed);
  return ok;
}

}  // namespace slotd::ptl
