// Read routes: lighthouses, boards, streams, health and the board probe.

#include "platform/redis.hpp"
#include "towerd/src/api/handlers.hpp"
#include "towerd/src/api/views.hpp"
#include "towerd/src/worker/state.hpp"

namespace towerd::api {

namespace fa = foundation::api;

namespace {

// Upper limits on the entries one request reads: 100 from the stream of a single lighthouse, 50
// from the one failure stream that all lighthouses share.
constexpr int64_t kHistoryCount = 100;
constexpr int64_t kFailsCount = 50;

Outcome handleGetLighthouses(Deps& d, Request& req) {
  return fa::JSON(200, LighthouseInfos(req.ctx, *d.rdb, d.reg.List()));
}

Outcome handleGetLighthouse(Deps& d, Request& req) {
  auto e = d.reg.Get(req.Param("id"));
  if (!e) return std::unexpected(fa::NotFound("unknown lighthouse"));
  // LighthouseInfos returns one object per entry, so a list of one entry has its answer at index 0
  // even when Redis cannot be read.
  return fa::JSON(200, LighthouseInfos(req.ctx, *d.rdb, {*e})[0]);
}

Outcome handleGetHistory(Deps& d, Request& req) {
  std::string id = req.Param("id");
  // The id is checked against the registry first, because reading a stream that does not exist
  // gives an empty list and an unknown id would look like a lighthouse without history.
  if (!d.reg.Has(id)) return std::unexpected(fa::NotFound("unknown lighthouse"));
  // Reading from "+" down to "-" gives the newest entries first, so the limit cuts off the oldest
  // ones.
  auto entries = d.rdb->XRevRange(req.ctx, worker::HistoryKey(id), "+", "-", kHistoryCount);
  if (!entries) return std::unexpected(fa::Internal(entries.error().Message()));
  return fa::JSON(200, StreamEntries(*entries));
}

Outcome handleGetFails(Deps& d, Request& req) {
  auto entries = d.rdb->XRevRange(req.ctx, worker::kFailsStream, "+", "-", kFailsCount);
  if (!entries) return std::unexpected(fa::Internal(entries.error().Message()));
  return fa::JSON(200, StreamEntries(*entries));
}

Outcome handleGetRelays(Deps& d, Request& req) {
  return fa::JSON(200, RelayInfos(req.ctx, *d.rdb, d.reg));
}

// Answers 200 even when Redis is down: redis is then false, and RelayInfos still lists each board,
// as offline and with a null ping_ms.
Outcome handleHealth(Deps& d, Request& req) {
  Json j = Json::object();
  j["redis"] = bool(d.rdb->Ping(req.ctx));
  j["relays"] = RelayInfos(req.ctx, *d.rdb, d.reg);
  if (d.instance) d.instance->Describe(j);
  return fa::JSON(200, j);
}

Outcome handlePingRelay(Deps& d, Request& req) {
  std::string ip = req.Param("ip");
  // Only addresses in the registry are probed; any other ip ends here, before a request goes out.
  if (!d.reg.HasRelay(ip)) return std::unexpected(fa::NotFound("unknown relay"));
  auto r = d.relay->Ping(req.ctx, ip);
  Json j = Json::object();
  j["ip"] = ip;
  // A board that does not answer is a result of the probe, not a failed request: the status stays
  // 200, with online false and the reason in error.
  j["online"] = bool(r);
  if (r) {
    // Counting microseconds before dividing keeps the fraction: 1500 microseconds become 1.5,
    // where a cast to milliseconds would give 1.
    j["ping_ms"] =
        double(std::chrono::duration_cast<std::chrono::microseconds>(*r).count()) / 1000.0;
  } else {
    j["error"] = r.error().Message();
  }
  return fa::JSON(200, j);
}

}  // namespace

void registerReadRoutes(ac::Routes& g, Deps& d) {
  auto bind = [&d](Route fn) { return Bind(d, fn); };
  g.Get("/health", ac::kOpen, bind(handleHealth));
  g.Get("/lighthouses", ac::kViewer, bind(handleGetLighthouses));
  g.Get("/lighthouses/{id}", ac::kViewer, bind(handleGetLighthouse));
  g.Get("/lighthouses/{id}/history", ac::kViewer, bind(handleGetHistory));
  g.Get("/relays", ac::kViewer, bind(handleGetRelays));
  g.Get("/relays/{ip}/ping", ac::kViewer, bind(handlePingRelay));
  g.Get("/fails", ac::kViewer, bind(handleGetFails));
}

}  // namespace towerd::api
