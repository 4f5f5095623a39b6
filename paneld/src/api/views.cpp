/*
 * Reads the stored records of the displays from Redis and turns them into the JSON that clients
 * see. ReadViews fetches and decodes everything at once, and the JSON functions work on its result
 * without touching Redis again. A record that could not be read stays empty and shows up as null,
 * or as false in the flags drawn from it.
 */
#include "paneld/src/api/views.hpp"

#include "platform/json.hpp"
#include "platform/redis.hpp"

namespace paneld::api {

using platform::json::Json;
namespace keys = display::keys;

std::vector<DisplayView> ReadViews(const platform::Context& ctx, platform::redis::Client& rdb,
                                   const std::vector<config::Display>& displays) {
  std::vector<DisplayView> out(displays.size());
  if (displays.empty()) return out;
  // One round trip for every display, whatever their number.
  auto p = rdb.NewPipeline();
  for (size_t i = 0; i < displays.size(); ++i) {
    // Set before the round trip, so even a failed read returns one view per display, with its
    // address and port.
    out[i].display = displays[i];
    p.Add({"GET", keys::Desired(displays[i].ip)});
    p.Add({"GET", keys::Applied(displays[i].ip)});
    p.Add({"GET", keys::Status(displays[i].ip)});
  }
  auto r = p.Exec(ctx);
  // The size check guards the indexing below, which expects exactly three replies per display.
  if (!r || r->size() != 3 * displays.size()) return out;
  auto str = [](const platform::redis::Reply& x) -> std::optional<std::string> {
    // A key that does not exist has no string reply, so its record stays empty.
    if (x.type != platform::redis::Reply::Type::kString) return std::nullopt;
    return x.str;
  };
  for (size_t i = 0; i < displays.size(); ++i) {
    DisplayView& v = out[i];
    // Replies come in the order of the Add calls above: the second display (i = 1) owns replies 3,
    // 4 and 5. A new GET there must change the factor and offsets here and the size check.
    if (auto s = str((*r)[3 * i])) v.desired = display::DecodeState(*s);
    if (auto s = str((*r)[3 * i + 1])) v.applied = display::DecodeState(*s);
    if (auto s = str((*r)[3 * i + 2])) v.status = display::DecodeStatus(*s);
  }
  return out;
}

Json StateOrNull(const std::optional<display::DesiredState>& s) {
  return s ? display::ToJson(*s) : Json(nullptr);
}

Json InfoJson(const DisplayView& v) {
  Json j = Json::object();
  j["ip"] = v.display.ip;
  j["port"] = v.display.port;
  j["online"] = v.Online();
  // Null both when there is no status and when the status holds no ping time.
  j["ping_ms"] = v.status && v.status->ping_ms ? Json(*v.status->ping_ms) : Json(nullptr);
  j["desired"] = StateOrNull(v.desired);
  j["applied"] = StateOrNull(v.applied);
  j["synced"] = v.Synced();
  if (v.status && !v.status->last_seen.empty()) j["last_seen"] = v.status->last_seen;
  return j;
}

Json RegistersJson(const std::vector<display::RegisterValue>& regs) {
  Json a = Json::array();
  for (const auto& r : regs) {
    Json j = Json::object();
    j["address"] = r.address;
    j["value"] = r.value;
    j["hex"] = r.hex;
    if (!r.error.empty()) j["error"] = r.error;
    a.push_back(std::move(j));
  }
  return a;
}

Json InfoListJson(const std::vector<DisplayView>& views) {
  // Starts as an array, so an empty list gives [] and not null.
  Json a = Json::array();
  for (const auto& v : views) a.push_back(InfoJson(v));
  return a;
}

}  // namespace paneld::api
