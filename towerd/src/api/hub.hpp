#pragma once
// The status hub: browsers on /ws/status get a snapshot of every lighthouse
// when they connect and again after every sync or applied notification.

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"
#include "towerd/src/app/deps.hpp"

namespace towerd::api {

// HubHandlers: the WebSocket route's callbacks (join with a first snapshot,
// leave on close), with keep-alive pings every 50 s and a 60 s read limit.
platform::http::WsHandlers HubHandlers(app::Deps& d);

// RunHub relays Redis notifications to the hub's sessions until ctx ends,
// then closes every session and returns ctx's error.
platform::Expected<void> RunHub(const platform::Context& ctx, app::Deps& d);

}  // namespace towerd::api
