#pragma once
// The records paneld keeps in Redis for each display: the desired/applied
// state with its generation, the status the monitor writes, and the key
// layout. JSON forms follow the API: optional members left out when empty.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json_fwd.hpp"

namespace paneld::display {

struct DesiredState {
  bool on = false;
  std::string text_top;
  std::string text_middle;
  std::string text_bottom;
  std::string color;
  std::string color_top;
  std::string color_middle;
  std::string color_bottom;
  int64_t brightness = 0;
  int64_t auto_clear_seconds = 0;
  int64_t generation = 0;

  bool operator==(const DesiredState&) const = default;
};

// The text members of a state, in JSON order: key and member.
struct TextField {
  const char* key;
  std::string DesiredState::*member;
};
const std::vector<TextField>& TextFields();

platform::json::Json ToJson(const DesiredState& s);
std::string Encode(const DesiredState& s);
// Decode reads a stored state; nullopt for anything that is not one.
std::optional<DesiredState> DecodeState(std::string_view text);
// The history stream's fields of a state.
std::vector<std::pair<std::string, std::string>> HistoryFields(const DesiredState& s);

struct Status {
  bool online = false;
  std::optional<double> ping_ms;
  std::string last_seen;
};
std::string Encode(const Status& s);
std::optional<Status> DecodeStatus(std::string_view text);
// PingMillis cuts a duration in milliseconds to one decimal place.
double CutToTenth(double ms);

namespace keys {
inline std::string Gen(std::string_view ip) { return "display:" + std::string(ip) + ":gen"; }
inline std::string Desired(std::string_view ip) {
  return "display:" + std::string(ip) + ":desired";
}
inline std::string Applied(std::string_view ip) {
  return "display:" + std::string(ip) + ":applied";
}
inline std::string Status(std::string_view ip) { return "display:" + std::string(ip) + ":status"; }
inline std::string History(std::string_view ip) {
  return "display:" + std::string(ip) + ":history";
}
inline std::string AppliedChannel(std::string_view ip) {
  return "display:applied:" + std::string(ip);
}
inline constexpr const char* kSync = "display:sync";
inline constexpr const char* kAppliedPattern = "display:applied:*";
inline constexpr const char* kFails = "displays_fails";
}  // namespace keys

}  // namespace paneld::display
