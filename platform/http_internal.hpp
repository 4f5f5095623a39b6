#pragma once
// Glue between the router and the server inside the platform library. Not
// for services: they use Router::Dispatch and Server.

#include <memory>

#include "platform/http.hpp"

namespace platform::http::internal {

// Where a route's chain runs: on the worker pool (it may block) or on the
// I/O thread (inline, and async routes that answer through a Reply).
enum class RouteKind { kBlocking, kInline, kAsync };

struct Route {
  RouteKind kind = RouteKind::kBlocking;
  // Router middleware, group middleware and the handler, built once.
  std::shared_ptr<const Handler> chain;
};

// DispatchState is what the server and a route's innermost handler tell each
// other about one request, beyond the response.
struct DispatchState {
  // In: answers an async route (the server's side of the reply).
  Reply reply;
  // Out: the async handler was called; the answer comes through reply.
  bool async_started = false;
  // Out: a proper upgrade request reached this WebSocket route after every
  // middleware called next; the server performs the upgrade.
  std::shared_ptr<const WsHandlers> ws;
  // Out: a request for a WebSocket route that is no upgrade; the server
  // runs this (the route's on_upgrade_error) on its callback pool.
  std::function<void()> upgrade_error;
};

// ResolveRoute finds the route for the request and binds its pattern and
// path parameters.
Route ResolveRoute(const Router& router, Request& req);

// RunRoute runs the route's chain on the calling thread; state (may be null)
// is visible to the innermost handler.
void RunRoute(const Route& route, Request& req, Response& res, DispatchState* state);

// MergeAnswer moves answer into a response that middleware may already have
// given headers: status and body are the answer's, its headers replace those
// of the same name.
void MergeAnswer(Response& into, Response answer);

// IsWebSocketUpgrade: a GET with "Connection: upgrade" and
// "Upgrade: websocket".
bool IsWebSocketUpgrade(const Request& req);

// SplitTarget fills req.path (decoded) and req.raw_query from req.target;
// false when the path does not decode.
bool SplitTarget(Request& req);

}  // namespace platform::http::internal
