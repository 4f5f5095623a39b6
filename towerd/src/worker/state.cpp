/*
 * Turns a lighthouse's colours and generation into JSON text and back, and reads such records from
 * Redis. GetState fetches a key and passes the value to StateFromRedis, which decodes it with
 * DecodeState. A value that fails any check becomes nullopt, so callers do not get a half-filled
 * state.
 */
#include "towerd/src/worker/state.hpp"

#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/redis.hpp"
#include "platform/timefmt.hpp"

namespace towerd::worker {

using platform::json::Json;

Json StateJson(const LighthouseState& s) {
  Json colors = Json::object();
  for (const auto& [name, on] : s.colors) colors[name] = on;
  Json j = Json::object();
  j["colors"] = colors;
  j["generation"] = s.generation;
  return j;
}

std::string EncodeState(const LighthouseState& s) { return platform::json::Dump(StateJson(s)); }

std::optional<LighthouseState> DecodeState(std::string_view text) {
  auto j = platform::json::Parse(text);
  if (!j || !j->is_object()) return std::nullopt;
  LighthouseState s;
  // The generation is required but the colours are not: {"generation":3} decodes to an empty
  // colour map, while {"colors":{}} is rejected.
  const Json* gen = platform::json::FindCI(*j, "generation");
  if (!gen || !gen->is_number_integer()) return std::nullopt;
  s.generation = gen->get<int64_t>();
  const Json* colors = platform::json::FindCI(*j, "colors");
  if (colors && !colors->is_null()) {
    if (!colors->is_object()) return std::nullopt;
    for (const auto& [name, on] : colors->items()) {
      if (!on.is_boolean()) return std::nullopt;
      s.colors[name] = on.get<bool>();
    }
  }
  return s;
}

std::optional<LighthouseState> StateFromRedis(const std::string& key,
                                              const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  auto s = DecodeState(*value);
  if (!s)
    platform::log::Warn("state: invalid json", {{"key", key}, {"error", "undecodable state"}});
  return s;
}

std::optional<LighthouseState> GetState(const platform::Context& ctx, platform::redis::Client& rdb,
                                        const std::string& key) {
  auto v = rdb.Get(ctx, key);
  // A failed Redis call ends here; a missing key is the empty optional inside v, which
  // StateFromRedis returns as none without a warning.
  if (!v) return std::nullopt;
  return StateFromRedis(key, *v);
}

std::string NowRFC3339() {
  return platform::timefmt::NowRFC3339(platform::timefmt::Zone::kUTC,
                                       platform::timefmt::Fraction::kNone);
}

}  // namespace towerd::worker
