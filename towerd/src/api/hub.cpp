#include "towerd/src/api/hub.hpp"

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
  h.options.ping_interval = std::chrono::seconds(50);
  h.options.read_timeout = std::chrono::seconds(60);
  h.options.write_timeout = std::chrono::seconds(10);
  h.on_open = [&d](const std::shared_ptr<platform::http::WsSession>& s,
                   const platform::http::Request&) {
    d.hub->Join(s, [&d] {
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
  log::Info("ws hub started");
  platform::redis::ListenOptions listen;
  listen.channels = {worker::kSyncChannel, worker::kStatusChannel};
  listen.patterns = {"lighthouse:applied:*"};
  listen.subscribe_failed = "ws hub subscribe failed";
  platform::redis::Listen(ctx, *d.rdb, listen, [&](const platform::redis::Message&) {
    d.hub->BroadcastFrom([&] { return Snapshot(ctx, *d.rdb, d.reg); });
  });
  log::Info("ws hub stopped");
  d.hub->CloseAll();
  return std::unexpected(*ctx.Err());
}

}  // namespace towerd::api
