/*
 * Connects browser sessions to Redis notifications through the hub in Deps. HubHandlers supplies
 * the callbacks that add a session and remove it, while RunHub listens on Redis and has a new
 * snapshot built for the same hub. Both use Snapshot, so the first message and later updates have
 * the same form. The callbacks hold Deps by reference, so it must outlive them.
 */
#include "towerd/src/api/hub.hpp"

#include "foundation/device/snapshot_hub.hpp"
#include "platform/log.hpp"
#include "platform/redis.hpp"
#include "platform/ws_hub.hpp"
#include "towerd/src/api/views.hpp"
#include "towerd/src/worker/state.hpp"

namespace towerd::api {

namespace log = platform::log;
using platform::Context;

platform::http::WsHandlers HubHandlers(app::Deps& d) {
  platform::http::WsHandlers h;
  // The ping interval must stay below the read time-out: a quiet browser is pinged at 50 s and has
  // 10 s left to answer.
  h.options.ping_interval = std::chrono::seconds(50);
  h.options.read_timeout = std::chrono::seconds(60);
  h.options.write_timeout = std::chrono::seconds(10);
  h.on_open = [&d](const std::shared_ptr<platform::http::WsSession>& s,
                   const platform::http::Request&) {
    d.hub->Join(s, [&d] {
      // Limits the Redis read to five seconds. If it fails, the snapshot still lists each
      // lighthouse, with null states.
      Context ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
      return Snapshot(ctx, *d.rdb, d.reg);
    });
  };
  h.on_close = [&d](const std::shared_ptr<platform::http::WsSession>& s) { d.hub->Leave(*s); };
  h.on_upgrade_error = [](const platform::http::Request&, const std::string& error) {
    log::Error("ws upgrade failed", {{"error", error}});
  };
  return h;
}

platform::Expected<void> RunHub(const Context& ctx, app::Deps& d) {
  // Notifications are merged: one snapshot build at a time, and one more
  // for whatever changed during it.
  foundation::device::SnapshotHub snapshots(
      *d.hub, [&d](const Context& build_ctx) { return Snapshot(build_ctx, *d.rdb, d.reg); });
  // Applied notifications come on channels with a varying suffix, so they need a pattern; the
  // other two have fixed names.
  platform::redis::ListenOptions listen;
  listen.channels = {worker::kSyncChannel, worker::kStatusChannel};
  listen.patterns = {"lighthouse:applied:*"};
  listen.subscribe_failed = "ws hub subscribe failed";
  return snapshots.Run(ctx, *d.rdb, listen, "ws hub started", "ws hub stopped");
}

}  // namespace towerd::api
