/*
 * Turns registry entries and Redis data into the JSON that the routes and the hub send. The
 * lighthouse and board views start from the registry and use Redis only to fill in values, so a
 * missing key or a failed read shows up as null or false and never as an error. Snapshot is the
 * text form of LighthouseInfos for the whole registry.
 */
#include "towerd/src/api/views.hpp"

#include "platform/redis.hpp"
#include "towerd/src/worker/state.hpp"

namespace towerd::api {

namespace {

// A reply of another type, such as nil for a missing key, becomes nullopt, so callers handle it
// like a failed read.
std::optional<std::string> stringOf(const platform::redis::Reply& r) {
  if (r.type == platform::redis::Reply::Type::kString) return r.str;
  return std::nullopt;
}

// statusJson decodes a board status; nullopt when missing or undecodable.
std::optional<Json> statusJson(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  auto j = platform::json::Parse(*v);
  if (!j || !j->is_object()) return std::nullopt;
  return *j;
}

Json stateOrNull(const std::optional<worker::LighthouseState>& s) {
  return s ? worker::StateJson(*s) : Json(nullptr);
}

}  // namespace

Json LighthouseInfos(const platform::Context& ctx, platform::redis::Client& rdb,
                     const std::vector<config::LighthouseEntry>& entries) {
  // Each entry adds three reads in a fixed order: desired, applied, board status. The loop below
  // finds the replies by position, so both places must change together: the entry at index 2 has
  // replies 6, 7 and 8.
  auto pipe = rdb.NewPipeline();
  for (const auto& e : entries) {
    pipe.Add({"GET", worker::DesiredKey(e.id)});
    pipe.Add({"GET", worker::AppliedKey(e.id)});
    pipe.Add({"GET", worker::StatusKey(e.relay_ip)});
  }
  std::vector<platform::redis::Reply> replies;
  // Without entries there is nothing to send. A failed Exec leaves replies empty, which the size
  // check below catches.
  if (!entries.empty())
    if (auto r = pipe.Exec(ctx); r) replies = std::move(*r);
  Json out = Json::array();
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    std::optional<std::string> d, a, s;
    // Replies are used only when the set is complete, since with a missing one the positions could
    // point at another lighthouse's data. Four entries need exactly 12 replies; otherwise all four
    // are shown without states.
    if (replies.size() == entries.size() * 3) {
      d = stringOf(replies[3 * i]);
      a = stringOf(replies[3 * i + 1]);
      s = stringOf(replies[3 * i + 2]);
    }
    auto desired = worker::StateFromRedis(worker::DesiredKey(e.id), d);
    auto applied = worker::StateFromRedis(worker::AppliedKey(e.id), a);
    auto status = statusJson(s);
    Json j = Json::object();
    j["id"] = e.id;
    // Empty descriptive fields are left out rather than sent as empty values.
    if (!e.label.empty()) j["label"] = e.label;
    if (!e.zone.empty()) j["zone"] = e.zone;
    if (!e.placement_prefixes.empty()) j["placement_prefixes"] = e.placement_prefixes;
    Json outputs = Json::object();
    for (const auto& [c, o] : e.colors) outputs[c] = o;
    j["color_outputs"] = outputs;
    j["relay_ip"] = e.relay_ip;
    // A board counts as offline unless its status decodes and holds a boolean online.
    bool online = false;
    if (status)
      if (auto it = status->find("online"); it != status->end() && it->is_boolean())
        online = it->get<bool>();
    j["relay_online"] = online;
    j["desired"] = stateOrNull(desired);
    j["applied"] = stateOrNull(applied);
    // Compares generations, not colours: desired 7 with applied 6 is not synced even if both hold
    // the same colours. If either state is missing, the result is false.
    j["synced"] = desired && applied && desired->generation == applied->generation;
    out.push_back(std::move(j));
  }
  return out;
}

std::string Snapshot(const platform::Context& ctx, platform::redis::Client& rdb,
                     const config::Registry& reg) {
  return platform::json::Dump(LighthouseInfos(ctx, rdb, reg.List()));
}

Json RelayInfos(const platform::Context& ctx, platform::redis::Client& rdb,
                const config::Registry& reg) {
  auto ips = reg.RelayIPs();
  std::vector<std::string> keys;
  for (const auto& ip : ips) keys.push_back(worker::StatusKey(ip));
  // Sized in advance, so that when MGet fails or returns another number of values each board still
  // has a slot, holding nullopt.
  std::vector<std::optional<std::string>> values(ips.size());
  // Redis refuses MGET without keys, so an empty registry skips the call.
  if (!keys.empty())
    if (auto got = rdb.MGet(ctx, keys); got && got->size() == ips.size()) values = std::move(*got);
  Json out = Json::array();
  for (size_t i = 0; i < ips.size(); ++i) {
    auto st = statusJson(values[i]);
    Json j = Json::object();
    j["ip"] = ips[i];
    j["online"] = false;
    j["ping_ms"] = nullptr;
    // Members are copied only when their type fits, so a malformed status keeps the defaults:
    // online false, ping_ms null and no last_seen.
    if (st) {
      if (auto it = st->find("online"); it != st->end() && it->is_boolean()) j["online"] = *it;
      if (auto it = st->find("ping_ms"); it != st->end() && it->is_number()) j["ping_ms"] = *it;
      if (auto it = st->find("last_seen");
          it != st->end() && it->is_string() && !it->get<std::string>().empty())
        j["last_seen"] = *it;
    }
    j["lighthouses"] = reg.LighthousesByRelay(ips[i]);
    out.push_back(std::move(j));
  }
  return out;
}

// Keeps the order of the entries, so the routes show them newest first, as XRevRange returned
// them. If a field name repeats within an entry, the last value wins.
Json StreamEntries(const std::vector<platform::redis::StreamEntry>& entries) {
  Json out = Json::array();
  for (const auto& e : entries) {
    Json values = Json::object();
    for (const auto& [k, v] : e.fields) values[k] = v;
    Json j = Json::object();
    j["id"] = e.id;
    j["values"] = values;
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace towerd::api
