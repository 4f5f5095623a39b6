/*
 * Converts display records to and from the JSON text kept in Redis, and flattens a state into
 * string pairs for the history. TextFields drives the string members in all three state
 * conversions, so a member added there is written, read and recorded alike. Encoding leaves out
 * empty strings and zero numbers, and decoding starts from a default record, so what was left out
 * comes back as the same empty or zero value.
 */
#include "paneld/src/display/state.hpp"

#include <cmath>

#include "platform/json.hpp"

namespace paneld::display {

using platform::json::Json;

const std::vector<TextField>& TextFields() {
  static const std::vector<TextField> f = {
      {"text_top", &DesiredState::text_top},         {"text_middle", &DesiredState::text_middle},
      {"text_bottom", &DesiredState::text_bottom},   {"color", &DesiredState::color},
      {"color_top", &DesiredState::color_top},       {"color_middle", &DesiredState::color_middle},
      {"color_bottom", &DesiredState::color_bottom},
  };
  return f;
}

Json ToJson(const DesiredState& s) {
  Json j = Json::object();
  // on and generation are written even when false or 0, unlike the members around them.
  j["on"] = s.on;
  for (const auto& f : TextFields())
    if (!(s.*f.member).empty()) j[f.key] = s.*f.member;
  if (s.brightness != 0) j["brightness"] = s.brightness;
  if (s.auto_clear_seconds != 0) j["auto_clear_seconds"] = s.auto_clear_seconds;
  j["generation"] = s.generation;
  return j;
}

std::string Encode(const DesiredState& s) { return platform::json::Dump(ToJson(s)); }

std::optional<DesiredState> DecodeState(std::string_view text) {
  auto p = platform::json::Parse(text);
  // Only text that is not a JSON object is refused here; "{}" decodes to a default state.
  if (!p || !p->is_object()) return std::nullopt;
  const Json& j = *p;
  DesiredState s;
  try {
    auto num = [&](const char* k, int64_t& out) {
      // A missing key or a value of another type leaves the default, so "brightness": "5" reads as
      // 0 and does not reject the state.
      if (auto it = j.find(k); it != j.end() && it->is_number_integer()) out = it->get<int64_t>();
    };
    if (auto it = j.find("on"); it != j.end() && it->is_boolean()) s.on = it->get<bool>();
    for (const auto& f : TextFields())
      if (auto it = j.find(f.key); it != j.end() && it->is_string())
        s.*f.member = it->get<std::string>();
    num("brightness", s.brightness);
    num("auto_clear_seconds", s.auto_clear_seconds);
    num("generation", s.generation);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return s;
}

std::vector<std::pair<std::string, std::string>> HistoryFields(const DesiredState& s) {
  std::vector<std::pair<std::string, std::string>> f;
  f.emplace_back("on", s.on ? "true" : "false");
  f.emplace_back("generation", std::to_string(s.generation));
  for (const auto& t : TextFields())
    if (!(s.*t.member).empty()) f.emplace_back(t.key, s.*t.member);
  if (s.brightness != 0) f.emplace_back("brightness", std::to_string(s.brightness));
  // auto_clear_seconds is not among the recorded fields.
  return f;
}

// Cuts toward zero instead of rounding: 12.39 becomes 123.9, then 123, then 12.3.
double CutToTenth(double ms) { return std::trunc(ms * 10) / 10; }

std::string Encode(const Status& s) {
  Json j = Json::object();
  j["online"] = s.online;
  // An unknown ping is written as null, while an empty last_seen is left out. DecodeStatus takes
  // null as no number and so leaves ping_ms unset.
  j["ping_ms"] = s.ping_ms ? Json(*s.ping_ms) : Json(nullptr);
  if (!s.last_seen.empty()) j["last_seen"] = s.last_seen;
  return platform::json::Dump(j);
}

std::optional<Status> DecodeStatus(std::string_view text) {
  auto p = platform::json::Parse(text);
  if (!p || !p->is_object()) return std::nullopt;
  Status s;
  const Json& j = *p;
  if (auto it = j.find("online"); it != j.end() && it->is_boolean()) s.online = it->get<bool>();
  if (auto it = j.find("ping_ms"); it != j.end() && it->is_number()) s.ping_ms = it->get<double>();
  if (auto it = j.find("last_seen"); it != j.end() && it->is_string())
    s.last_seen = it->get<std::string>();
  return s;
}

}  // namespace paneld::display
