/*
 * Sends the current display list to WebSocket clients. A new session joins ws_ together with a
 * function that builds its first snapshot; later ones come from snapshots_, which listens to Redis
 * while Run is active and builds through the same Snapshot method. The handlers and the build
 * callback hold a pointer to the Hub, so it must outlive their use.
 */
#include "paneld/src/hub/hub.hpp"

#include "paneld/src/api/views.hpp"
#include "paneld/src/display/manager.hpp"
#include "paneld/src/display/state.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/redis.hpp"

namespace paneld::hub {

namespace log = platform::log;
using platform::Context;

Hub::Hub(std::shared_ptr<platform::redis::Client> rdb, display::Manager& mgr)
    : rdb_(std::move(rdb)),
      mgr_(mgr),
      snapshots_(ws_, [this](const Context& ctx) { return Snapshot(ctx); }) {}

std::string Hub::Snapshot(const Context& ctx) {
  return platform::json::Dump(api::InfoListJson(api::ReadViews(ctx, *rdb_, mgr_.List())));
}

platform::http::WsHandlers Hub::Handlers(platform::http::WsOptions opts) {
  platform::http::WsHandlers h;
  h.options = opts;
  h.on_open = [this](const std::shared_ptr<platform::http::WsSession>& s,
                     const platform::http::Request&) {
    log::Info("ws client connected", {{"remote", s->RemoteAddr()}});
    ws_.Join(s, [this] { return Snapshot(Context::Background()); });
  };
  // Clients only listen; whatever they send is dropped.
  h.on_message = [](const std::shared_ptr<platform::http::WsSession>&, std::string) {};
  h.on_close = [this](const std::shared_ptr<platform::http::WsSession>& s) {
    log::Debug("ws client disconnected", {{"remote", s->RemoteAddr()}});
    ws_.Leave(*s);
  };
  h.on_upgrade_error = [](const platform::http::Request&, const std::string& error) {
    log::Error("ws upgrade failed", {{"error", error}});
  };
  return h;
}

platform::Expected<void> Hub::Run(const Context& ctx) {
  platform::redis::ListenOptions listen;
  listen.channels = {display::keys::kSync};
  listen.patterns = {display::keys::kAppliedPattern};
  listen.subscribe_failed = "ws hub subscribe failed";
  return snapshots_.Run(ctx, *rdb_, listen, "ws hub started", "ws hub stopped");
}

}  // namespace paneld::hub
