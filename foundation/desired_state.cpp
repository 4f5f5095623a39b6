/*
 * Stores desired device states in Redis by generation number and reads states back. SetDesired and
 * ApplyAndWait pass their arguments on as a group of one, so the sequence of steps lives in the
 * device group functions. StoreIfNewer runs the script on its own, and ReadState uses GenerationOf
 * to decide whether a stored text is usable.
 */
#include "foundation/desired_state.hpp"

#include <nlohmann/json.hpp>

#include "foundation/device/group_state.hpp"
#include "platform/log.hpp"

namespace foundation::desired {

using platform::Context;
using platform::Error;
using platform::Expected;

namespace {

// Compares generations as Lua numbers (exact up to 2^53, far beyond what an
// INCR counter reaches). A stored value that is not a JSON object with a
// numeric "generation" counts as missing.
constexpr std::string_view kStoreIfNewerScript = R"lua(
local cur = redis.call('GET', KEYS[1])
if cur then
  local ok, d = pcall(cjson.decode, cur)
  if ok and type(d) == 'table' then
    local g = d['generation']
    if type(g) == 'number' and g >= tonumber(ARGV[2]) then return 0 end
  end
end
redis.call('SET', KEYS[1], ARGV[1])
return 1
)lua";

}  // namespace

std::optional<int64_t> GenerationOf(std::string_view json) {
  // With exceptions turned off, malformed text yields a discarded value instead of a throw.
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto it = j.find("generation");
  if (it == j.end()) return std::nullopt;
  // {"generation":7} gives 7; 7.0 and "7" are not integers in the parsed value and give nullopt.
  if (it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

std::string_view StoreIfNewerScript() { return kStoreIfNewerScript; }

Expected<bool> StoreIfNewer(const Context& ctx, platform::redis::Client& rdb, std::string_view key,
                            std::string_view json, int64_t generation) {
  // The "1" is EVAL's key count: it makes the next argument KEYS[1] and the two after it ARGV[1]
  // and ARGV[2].
  auto r = rdb.Do(ctx, {"EVAL", std::string(kStoreIfNewerScript), "1", std::string(key),
                        std::string(json), std::to_string(generation)});
  if (!r) return std::unexpected(r.error());
  if (r->type != platform::redis::Reply::Type::kInteger) {
    return platform::Fail("store desired state: unexpected reply");
  }
  // False is a normal outcome, not a failure: with generation 7 stored, 6 and 7 return false and 8
  // returns true.
  return r->integer == 1;
}

std::optional<std::string> ReadState(const Context& ctx, platform::redis::Client& rdb,
                                     std::string_view key,
                                     const std::function<void(std::string_view)>& invalid) {
  auto v = rdb.Get(ctx, key);
  // A Redis failure and a missing key look alike to the caller, and neither reaches the invalid
  // callback.
  if (!v) return std::nullopt;
  if (!GenerationOf(*v)) {
    if (invalid) invalid(*v);
    return std::nullopt;
  }
  return std::move(*v);
}

// The whole message must match, so an error with context added around this text is no longer
// recognised.
bool IsApplyTimeout(const Error& e) { return e.Message() == kApplyTimeout; }

Expected<int64_t> SetDesired(const Context& ctx, platform::redis::Client& rdb, const Keys& keys,
                             const MakeState& make_state) {
  auto stored = device::StoreGroup(ctx, rdb, {device::NewState{keys, make_state}});
  return std::move(stored.front());
}

Expected<std::string> ApplyAndWait(const Context& ctx, platform::redis::Client& rdb,
                                   const Keys& keys, const MakeState& make_state,
                                   std::chrono::milliseconds timeout) {
  // The timeout becomes a fixed deadline before the group call starts, so it is not restarted by
  // later steps.
  auto got = device::ApplyGroup(ctx, rdb, {device::NewState{keys, make_state}},
                                platform::Clock::now() + timeout);
  return std::move(got.front());
}

void CleanKeys(const Context& ctx, platform::redis::Client& rdb,
               const std::vector<std::string>& patterns) {
  for (const auto& pattern : patterns) {
    auto keys = rdb.Scan(ctx, pattern, 100);
    if (!keys) {
      platform::log::Error("scan keys failed",
                           {{"pattern", pattern}, {"error", keys.error().Message()}});
      // A failed scan gives up only its own pattern; the remaining ones are still cleaned.
      continue;
    }
    // Redis rejects a DEL without keys.
    if (keys->empty()) continue;
    (void)rdb.Del(ctx, *keys);
    // The count is the number of keys the scan returned, since the DEL result is discarded.
    platform::log::Info("cleaned keys", {{"pattern", pattern}, {"count", int64_t(keys->size())}});
  }
}

}  // namespace foundation::desired
