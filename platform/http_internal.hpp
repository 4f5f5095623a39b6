#pragma once
// Glue between the router and the server inside the platform library. Not
// for services: they use Router::Dispatch and Server.

#include <memory>

#include "platform/http.hpp"

namespace platform::http::internal {

// DispatchRoute runs the request through the router like Router::Dispatch.
// When the request reaches a WebSocket route as a proper upgrade request
// (after every middleware called next), *ws receives that route's handlers and
// res is left for the server, which then performs the upgrade.
void DispatchRoute(const Router& router, Request& req, Response& res,
                   std::shared_ptr<const WsHandlers>* ws);

// IsWebSocketUpgrade: a GET with "Connection: upgrade" and
// "Upgrade: websocket".
bool IsWebSocketUpgrade(const Request& req);

// SplitTarget fills req.path (decoded) and req.raw_query from req.target;
// false when the path does not decode.
bool SplitTarget(Request& req);

}  // namespace platform::http::internal
