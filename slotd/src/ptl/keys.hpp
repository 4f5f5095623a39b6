#pragma once
// Names of slotd's keys, hashes, streams and channels in Redis. Every name
// starts with "ptl:"; %s is a controller IP as configured, %d a unit ID.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace slotd::keys {

inline std::string Actual(std::string_view ip, int64_t unit) {
  return fmt::format("ptl:{}:{}:actual", ip, unit);
}
inline std::string SoftPress(std::string_view ip, int64_t unit) {
  return fmt::format("ptl:{}:{}:softpress", ip, unit);
}
inline std::string Health(std::string_view ip, int64_t unit) {
  return fmt::format("ptl:{}:{}:health", ip, unit);
}
inline std::string AppliedSeq(std::string_view ip) { return fmt::format("ptl:{}:applied_seq", ip); }
inline std::string Status(std::string_view ip) { return fmt::format("ptl:{}:status", ip); }

inline constexpr std::string_view kEventsStream = "ptl:events";
inline constexpr std::string_view kButtonEventsChannel = "ptl:button_events";
inline constexpr int64_t kEventsMaxLen = 10000;
inline constexpr std::string_view kUnitFailsStream = "ptl:unit_fails";
inline constexpr int64_t kUnitFailsMaxLen = 50000;
inline constexpr std::string_view kUnitHealthChannel = "ptl:unit_health";
inline constexpr std::string_view kFailsStream = "ptl:fails";
inline constexpr int64_t kFailsMaxLen = 10000;
inline constexpr std::string_view kScenarioEventsChannel = "ptl:scenarios:events";

inline constexpr std::string_view kStatsActivations = "ptl:stats:activations";
inline constexpr std::string_view kStatsDeactivations = "ptl:stats:deactivations";
inline constexpr std::string_view kStatsColors = "ptl:stats:colors";
inline constexpr std::string_view kStatsControllers = "ptl:stats:controllers";
inline constexpr std::string_view kStatsDaily = "ptl:stats:daily";
inline constexpr std::string_view kStatsHourly = "ptl:stats:hourly";
inline constexpr std::string_view kStatsButtons = "ptl:stats:buttons";

// Keys of picking tasks and presets. Their names end in IDs that clients
// choose, so a "ptl:*:<suffix>" pattern may match them: every clean-up by
// pattern leaves them out (ExcludeScenarioKeys).
inline constexpr std::string_view kScenarioPrefix = "ptl:scenarios:";
inline bool IsScenarioKey(std::string_view key) { return key.starts_with(kScenarioPrefix); }
template <typename Keys>
void ExcludeScenarioKeys(Keys& keys) {
  std::erase_if(keys, [](const auto& k) { return IsScenarioKey(k); });
}

// A soft-press overlay lives this long.
inline constexpr int64_t kSoftPressTTLSeconds = 30;

}  // namespace slotd::keys
