/*
 * Turns the emulator's settings, outputs and log into JSON and reads posted settings back.
 * Decoding parses the body, starts from zeroed settings and lets small readers fill in one member
 * each, so a wrong type in one member rejects the whole body. Range limits are not applied here;
 * the server passes the result through ClampSettings.
 */
#include "switchsim/src/api/codec.hpp"

#include "platform/json.hpp"
#include "platform/timefmt.hpp"

#include <limits>
#include <string>

namespace switchsim::api {

using platform::json::Json;

Json SettingsJson(const emulator::Settings& s) {
  Json j = Json::object();
  j["num_outputs"] = s.num_outputs;
  j["auth_user"] = s.auth_user;
  j["auth_pass"] = s.auth_pass;
  j["delay_ms"] = s.delay_ms;
  j["error_rate"] = s.error_rate;
  return j;
}

Json OutputsJson(const emulator::Outputs& outputs) {
  Json j = Json::object();
  for (const auto& [index, on] : outputs) j[std::to_string(index)] = on;
  return j;
}

Json LogJson(const std::vector<emulator::RequestLogEntry>& entries) {
  Json list = Json::array();
  for (const auto& e : entries) {
    Json j = Json::object();
    j["time"] = platform::timefmt::FormatRFC3339(e.time, platform::timefmt::Zone::kLocal,
                                                 platform::timefmt::Fraction::kNanos);
    j["output"] = e.output;
    j["action"] = e.on ? "on" : "off";
    j["ip"] = e.ip;
    list.push_back(std::move(j));
  }
  return list;
}

namespace {

// Leaves out untouched when the member is missing or null, so the caller's zero stays; the other
// two readers do the same.
platform::Expected<void> ReadInt(const Json& obj, std::string_view key, int64_t& out) {
  const Json* v = platform::json::FindCI(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return {};
  }
  if (v->is_number_unsigned() &&
      v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v->get<uint64_t>());
    return {};
  }
  return platform::Fail(std::string(key) + ": not an integer");
}

// Whole numbers pass too, so an error_rate of 1 is read as 1.0.
platform::Expected<void> ReadNumber(const Json& obj, std::string_view key, double& out) {
  const Json* v = platform::json::FindCI(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_number()) return platform::Fail(std::string(key) + ": not a number");
  out = v->get<double>();
  return {};
}

platform::Expected<void> ReadString(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = platform::json::FindCI(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return platform::Fail(std::string(key) + ": not a string");
  out = v->get<std::string>();
  return {};
}

}  // namespace

// A post replaces the settings as a whole: num_outputs alone yields a delay and error rate of 0
// and empty credentials, which ClampSettings then turns into the defaults.
platform::Expected<emulator::Settings> DecodeSettings(std::string_view body) {
  auto doc = platform::json::Parse(body);
  if (!doc) return platform::Fail(doc.error());
  emulator::Settings s;
  // A null document decodes like an empty object: every member zero.
  if (doc->is_null()) return s;
  if (!doc->is_object()) return platform::Fail("settings: not an object");
  // The braced list runs all five reads, in the order written, before the loop looks at a result;
  // with two bad members the error names the first.
  for (auto r :
       {ReadInt(*doc, "num_outputs", s.num_outputs), ReadString(*doc, "auth_user", s.auth_user),
        ReadString(*doc, "auth_pass", s.auth_pass), ReadInt(*doc, "delay_ms", s.delay_ms),
        ReadNumber(*doc, "error_rate", s.error_rate)}) {
    if (!r) return platform::Fail(r.error());
  }
  return s;
}

}  // namespace switchsim::api
