/*
 * Translates between the emulator's records and the JSON of the web API. Outgoing records are
 * built member by member; incoming settings are parsed, then read through helpers that treat a
 * missing member as zero and turn a wrong type into an error naming the member. Only types and
 * integer overflow are checked here, so a caller must apply its own limits to the values.
 */
#include "panelsim/src/api/codec.hpp"

#include <limits>

#include <fmt/format.h>

#include "platform/json.hpp"
#include "platform/timefmt.hpp"

namespace panelsim::api {

using platform::json::Json;

namespace {
Json ColorJson(const emulator::Color& c) {
  Json j = Json::object();
  j["value"] = c.value;
  j["name"] = std::string(c.name);
  return j;
}
}  // namespace

Json ToJson(const emulator::DisplayState& s) {
  Json j = Json::object();
  j["text_top"] = s.text_top;
  j["text_middle"] = s.text_middle;
  j["text_bottom"] = s.text_bottom;
  j["color_top"] = ColorJson(s.color_top);
  j["color_middle"] = ColorJson(s.color_middle);
  j["color_bottom"] = ColorJson(s.color_bottom);
  j["brightness"] = s.brightness;
  return j;
}

Json ToJson(const emulator::Settings& s) {
  Json j = Json::object();
  j["modbus_port"] = s.modbus_port;
  j["delay_ms"] = s.delay_ms;
  j["error_rate"] = s.error_rate;
  return j;
}

Json ToJson(const emulator::LogEntry& e) {
  Json j = Json::object();
  j["time"] = platform::timefmt::FormatRFC3339(e.time, platform::timefmt::Zone::kLocal,
                                               platform::timefmt::Fraction::kNanos);
  j["register"] = e.reg;
  j["value"] = e.value;
  j["action"] = std::string(e.action);
  j["ip"] = e.ip;
  return j;
}

namespace {

platform::Expected<int64_t> IntMember(const Json& obj, std::string_view key) {
  const Json* v = platform::json::FindCI(obj, key);
  if (!v || v->is_null()) return 0;
  // The unsigned case has to come first, because the library's is_number_integer is also true for
  // unsigned numbers. Without it 9223372036854775808, one above the int64 maximum, would be
  // converted to a negative number instead of refused.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > uint64_t(std::numeric_limits<int64_t>::max()))
      return platform::Fail(fmt::format("{}: number out of range", key));
    return int64_t(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  // A number written with a fraction, such as 5.0, is stored as floating point and ends here too.
  return platform::Fail(fmt::format("{}: not an integer", key));
}

platform::Expected<double> FloatMember(const Json& obj, std::string_view key) {
  const Json* v = platform::json::FindCI(obj, key);
  if (!v || v->is_null()) return 0.0;
  // Integers are accepted as well, so a rate of 1 reads as 1.0.
  if (v->is_number()) return v->get<double>();
  return platform::Fail(fmt::format("{}: not a number", key));
}

}  // namespace

platform::Expected<emulator::Settings> DecodeSettings(std::string_view body) {
  auto doc = platform::json::Parse(body);
  if (!doc) return std::unexpected(doc.error());
  emulator::Settings s;
  if (doc->is_null()) return s;
  if (!doc->is_object()) return platform::Fail("settings: not an object");
  auto port = IntMember(*doc, "modbus_port");
  if (!port) return std::unexpected(port.error());
  auto delay = IntMember(*doc, "delay_ms");
  if (!delay) return std::unexpected(delay.error());
  auto rate = FloatMember(*doc, "error_rate");
  if (!rate) return std::unexpected(rate.error());
  // Filled in only after all three members have decoded; the first bad one ends the call with its
  // own error. Negative numbers pass through unchanged.
  s.modbus_port = *port;
  s.delay_ms = *delay;
  s.error_rate = *rate;
  return s;
}

}  // namespace panelsim::api
