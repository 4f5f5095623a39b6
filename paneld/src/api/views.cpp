#include "paneld/src/api/views.hpp"

#include "platform/json.hpp"
#include "platform/redis.hpp"

namespace paneld::api {

using platform::json::Json;
namespace keys = display::keys;

std::vector<DisplayView> ReadViews(const platform::Context& ctx, platform::redis::Client& rdb,
                                   const std::vector<config::Display>& displays) {
  std::vector<DisplayView> out;
  out.reserve(displays.size());
  for (const auto& d : displays) {
    DisplayView v;
    v.display = d;
    auto p = rdb.NewPipeline();
    p.Add({"GET", keys::Desired(d.ip)});
    p.Add({"GET", keys::Applied(d.ip)});
    p.Add({"GET", keys::Status(d.ip)});
    if (auto r = p.Exec(ctx); r && r->size() == 3) {
      auto str = [](const platform::redis::Reply& x) -> std::optional<std::string> {
        if (x.type != platform::redis::Reply::Type::kString) return std::nullopt;
        return x.str;
      };
      if (auto s = str((*r)[0])) v.desired = display::DecodeState(*s);
      if (auto s = str((*r)[1])) v.applied = display::DecodeState(*s);
      if (auto s = str((*r)[2])) v.status = display::DecodeStatus(*s);
    }
    out.push_back(std::move(v));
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
  Json a = Json::array();
  for (const auto& v : views) a.push_back(InfoJson(v));
  return a;
}

}  // namespace paneld::api
