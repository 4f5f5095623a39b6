#pragma once
// The desired-state path the display and light-tower services share. A
// request stores what a device should show under a fresh generation number
// and waits until the reconciler records an applied state of that generation
// or a newer one; the reconciler writes the device and stores the applied
// state with the generation it carried.
//
// Desired states are stored only when they are newer than the stored one, in
// one atomic Redis step, so two requests racing on one device always leave
// the newest one in place: the older request then waits for the newer state
// to be applied instead of overwriting it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/redis.hpp"

namespace foundation::desired {

// Keys names the Redis keys and channels of one device.
struct Keys {
  std::string gen;              // generation counter (INCR)
  std::string desired;          // the latest desired state, JSON
  std::string applied;          // the last applied state, JSON
  std::string sync_channel;     // where the device's id is published on change
  std::string applied_channel;  // where "ok" is published after an applied state
  std::string id;               // the device's id as published on sync_channel
};

// The generation a stored state carries (member "generation"), or nullopt
// when the text is not a JSON object with an integer "generation".
std::optional<int64_t> GenerationOf(std::string_view json);

// StoreIfNewer stores `json` (a state carrying `generation`) under `key` only
// when the stored state is missing, undecodable or older. Returns true when
// it stored.
platform::Expected<bool> StoreIfNewer(const platform::Context& ctx, platform::redis::Client& rdb,
                                      std::string_view key, std::string_view json,
                                      int64_t generation);

// StoreIfNewerScript is StoreIfNewer's Lua script (KEYS[1] the key, ARGV[1]
// the JSON, ARGV[2] its generation; returns 1 when it stored), for callers
// that send it in a pipeline of their own.
std::string_view StoreIfNewerScript();

// MakeState builds a state's JSON for the generation it is stored under.
using MakeState = std::function<std::string(int64_t generation)>;

// ApplyAndWait is the request side for one device, a group of one
// (device::ApplyGroup): a new generation (error "incr generation: ..."), the
// desired state stored when newer (error "set desired: ..."), the device's
// id published on the sync channel, then the applied state is returned as
// soon as its generation reaches this request's. Ends with the apply-timeout
// error after `timeout`, or with the context's error.
platform::Expected<std::string> ApplyAndWait(const platform::Context& ctx,
                                             platform::redis::Client& rdb, const Keys& keys,
                                             const MakeState& make_state,
                                             std::chrono::milliseconds timeout);

// The error ApplyAndWait ends with when the state was not applied in time.
inline constexpr std::string_view kApplyTimeout = "apply timeout";
bool IsApplyTimeout(const platform::Error& e);

// SetDesired stores a new desired state and announces it without waiting
// (demo programs, automatic clearing), a group of one (device::StoreGroup).
// Returns its generation.
platform::Expected<int64_t> SetDesired(const platform::Context& ctx, platform::redis::Client& rdb,
                                       const Keys& keys, const MakeState& make_state);

// ReadState reads a state key: nullopt when the key is missing, Redis fails
// or the text carries no generation. `invalid` (when set) is called with the
// text of a present but undecodable state.
std::optional<std::string> ReadState(
    const platform::Context& ctx, platform::redis::Client& rdb, std::string_view key,
    const std::function<void(std::string_view text)>& invalid = nullptr);

// CleanKeys deletes, pattern by pattern in order, every key the pattern
// matches (SCAN with count 100, one DEL); logs "cleaned keys" (pattern,
// count) or "scan keys failed" (pattern, error).
void CleanKeys(const platform::Context& ctx, platform::redis::Client& rdb,
               const std::vector<std::string>& patterns);

}  // namespace foundation::desired
