#include "foundation/desired_state.hpp"

#include <nlohmann/json.hpp>

#include "platform/log.hpp"

namespace foundation::desired {

using platform::Context;
using platform::Error;
using platform::ErrorKind;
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

// How long one wait on the subscription lasts before the deadline is looked
// at again, and the pause after a broken subscription before it resubscribes.
constexpr auto kReceiveSlice = std::chrono::milliseconds(500);
constexpr auto kRetryPause = std::chrono::milliseconds(50);

bool Reached(const std::optional<std::string>& applied, int64_t generation) {
  if (!applied) return false;
  auto g = GenerationOf(*applied);
  return g && *g >= generation;
}

}  // namespace

std::optional<int64_t> GenerationOf(std::string_view json) {
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto it = j.find("generation");
  if (it == j.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

std::string_view StoreIfNewerScript() { return kStoreIfNewerScript; }

Expected<bool> StoreIfNewer(const Context& ctx, platform::redis::Client& rdb, std::string_view key,
                            std::string_view json, int64_t generation) {
  auto r = rdb.Do(ctx, {"EVAL", std::string(kStoreIfNewerScript), "1", std::string(key),
                        std::string(json), std::to_string(generation)});
  if (!r) return std::unexpected(r.error());
  if (r->type != platform::redis::Reply::Type::kInteger) {
    return platform::Fail("store desired state: unexpected reply");
  }
  return r->integer == 1;
}

std::optional<std::string> ReadState(const Context& ctx, platform::redis::Client& rdb,
                                     std::string_view key,
                                     const std::function<void(std::string_view)>& invalid) {
  auto v = rdb.Get(ctx, key);
  if (!v) return std::nullopt;
  if (!GenerationOf(*v)) {
    if (invalid) invalid(*v);
    return std::nullopt;
  }
  return std::move(*v);
}

bool IsApplyTimeout(const Error& e) { return e.Message() == kApplyTimeout; }

Expected<int64_t> SetDesired(const Context& ctx, platform::redis::Client& rdb, const Keys& keys,
                             const MakeState& make_state) {
  auto g = rdb.Incr(ctx, keys.gen);
  if (!g) return platform::Wrap("incr generation", g.error());
  auto stored = StoreIfNewer(ctx, rdb, keys.desired, make_state(*g), *g);
  if (!stored) return platform::Wrap("set desired", stored.error());
  (void)rdb.Publish(ctx, keys.sync_channel, keys.id);
  return *g;
}

Expected<std::string> ApplyAndWait(const Context& ctx, platform::redis::Client& rdb,
                                   const Keys& keys, const MakeState& make_state,
                                   std::chrono::milliseconds timeout) {
  auto g = rdb.Incr(ctx, keys.gen);
  if (!g) return platform::Wrap("incr generation", g.error());
  const int64_t generation = *g;

  // Subscribed before anything is written, so no notification is missed.
  auto sub = rdb.Subscribe(ctx, {keys.applied_channel});
  if (!sub) return platform::Wrap("subscribe", sub.error());
  struct Closer {
    platform::redis::Subscription& s;
    ~Closer() { s.Close(); }
  } closer{**sub};

  auto stored = StoreIfNewer(ctx, rdb, keys.desired, make_state(generation), generation);
  if (!stored) return platform::Wrap("set desired", stored.error());
  (void)rdb.Publish(ctx, keys.sync_channel, keys.id);

  auto applied = ReadState(ctx, rdb, keys.applied);
  if (Reached(applied, generation)) return std::move(*applied);

  const auto deadline = platform::Clock::now() + timeout;
  for (;;) {
    if (auto err = ctx.Err()) return std::unexpected(*err);
    const auto now = platform::Clock::now();
    if (now >= deadline) return platform::Fail(std::string(kApplyTimeout), ErrorKind::kDeadline);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                      std::chrono::milliseconds(1);
    auto msg = (*sub)->Receive(ctx, std::min<std::chrono::milliseconds>(left, kReceiveSlice));
    if (!msg) {
      if (auto err = ctx.Err()) return std::unexpected(*err);
      if (msg.error().Is(ErrorKind::kDeadline)) continue;
      // A broken subscription resubscribes on the next receive; a
      // notification sent meanwhile is lost, so look at the applied state.
      if (!platform::SleepFor(ctx, kRetryPause)) return std::unexpected(*ctx.Err());
    }
    applied = ReadState(ctx, rdb, keys.applied);
    if (Reached(applied, generation)) return std::move(*applied);
  }
}

void CleanKeys(const Context& ctx, platform::redis::Client& rdb,
               const std::vector<std::string>& patterns) {
  for (const auto& pattern : patterns) {
    auto keys = rdb.Scan(ctx, pattern, 100);
    if (!keys) {
      platform::log::Error("scan keys failed",
                           {{"pattern", pattern}, {"error", keys.error().Message()}});
      continue;
    }
    if (keys->empty()) continue;
    (void)rdb.Del(ctx, *keys);
    platform::log::Info("cleaned keys", {{"pattern", pattern}, {"count", int64_t(keys->size())}});
  }
}

}  // namespace foundation::desired
