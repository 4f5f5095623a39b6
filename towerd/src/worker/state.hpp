#pragma once
// The lighthouse state record (desired and applied) and towerd's Redis key
// layout.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/context.hpp"
#include "platform/json_fwd.hpp"

namespace platform::redis {
class Client;
}

namespace towerd::worker {

struct LighthouseState {
  std::map<std::string, bool> colors;  // colour -> on; absent colours are not touched
  int64_t generation = 0;
};

inline constexpr const char* kSyncChannel = "lighthouse:sync";
// Where the monitor publishes a board address whose reachability changed,
// so live views follow boards going and coming without a state change.
inline constexpr const char* kStatusChannel = "relay:status";
inline constexpr const char* kFailsStream = "lighthouse_fails";
inline constexpr int64_t kFailsMaxLen = 10000;
inline constexpr int64_t kHistoryMaxLen = 1000;

inline std::string GenKey(const std::string& id) { return "lighthouse:" + id + ":gen"; }
inline std::string DesiredKey(const std::string& id) { return "lighthouse:" + id + ":desired"; }
inline std::string AppliedKey(const std::string& id) { return "lighthouse:" + id + ":applied"; }
inline std::string HistoryKey(const std::string& id) { return "lighthouse:" + id + ":history"; }
inline std::string AppliedChannel(const std::string& id) { return "lighthouse:applied:" + id; }
inline std::string StatusKey(const std::string& addr) { return "relay:" + addr + ":status"; }

std::string EncodeState(const LighthouseState& s);
platform::json::Json StateJson(const LighthouseState& s);
// DecodeState: nullopt for anything but an object with a "colors" object of
// booleans and an integer "generation".
std::optional<LighthouseState> DecodeState(std::string_view text);
// StateFromRedis decodes a value read from Redis; undecodable text is
// logged as "state: invalid json" and counts as absent.
std::optional<LighthouseState> StateFromRedis(const std::string& key,
                                              const std::optional<std::string>& value);
// GetState reads one state key; a missing key or a Redis error gives none.
std::optional<LighthouseState> GetState(const platform::Context& ctx, platform::redis::Client& rdb,
                                        const std::string& key);

// NowRFC3339: the current UTC time, whole seconds, zone "Z".
std::string NowRFC3339();

}  // namespace towerd::worker
