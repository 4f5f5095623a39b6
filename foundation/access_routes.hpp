#pragma once
// Routes: how a service registers its routes when access control may be on.
// Every registration names the role the route needs, so no route can be
// added without one, and the roles end up in one table per service (for
// its API document and its tests). A protected route's check runs inside
// the route group, after its CORS and request-metrics middleware, so that
// refusals are counted and carry the CORS headers. WebSocket routes sit on
// the router itself and are checked by a router middleware before the
// upgrade: a token in the Authorization header, or a ticket from
// POST /ws/ticket in the query (browsers cannot set headers on a WebSocket),
// never the token itself in a URL.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/access.hpp"
#include "foundation/api.hpp"
#include "platform/http.hpp"

namespace foundation::access {

struct RouteRole {
  std::string method;  // "WS" for a WebSocket route
  std::string pattern;
  Role role = Role::kAdmin;
};

// The path that issues WebSocket tickets.
inline constexpr std::string_view kTicketPath = "/ws/ticket";

class Routes {
 public:
  Routes(platform::http::Router& router, platform::http::RouteGroup& group,
         std::shared_ptr<Guard> guard);

  Routes& Get(std::string_view pattern, Role role, platform::http::Handler h) {
    return Handle("GET", pattern, role, std::move(h));
  }
  Routes& Post(std::string_view pattern, Role role, platform::http::Handler h) {
    return Handle("POST", pattern, role, std::move(h));
  }
  Routes& Put(std::string_view pattern, Role role, platform::http::Handler h) {
    return Handle("PUT", pattern, role, std::move(h));
  }
  Routes& Delete(std::string_view pattern, Role role, platform::http::Handler h) {
    return Handle("DELETE", pattern, role, std::move(h));
  }
  Routes& Handle(std::string_view method, std::string_view pattern, Role role,
                 platform::http::Handler h);
  // GetInline: a cheap route answered on the I/O thread; a caller held back
  // by the failure book is refused there rather than made to wait.
  Routes& GetInline(std::string_view pattern, Role role, platform::http::Handler h);
  Routes& WebSocket(std::string_view pattern, Role role, platform::http::WsHandlers handlers);

  // Common adds the routes every service serves: "/" (the console page,
  // which holds no data) and "/_ping" open, "/metrics" open unless the
  // settings ask for a token, "/openapi.yaml" for viewers; and the ticket
  // route for viewers. The page asks for a token itself when a route
  // answers 401 (foundation/web/console.js).
  Routes& Common(const api::CommonRoutes& routes);

  const std::vector<RouteRole>& Table() const { return *table_; }
  // SharedTable outlives the registration (the router's owner may keep it).
  std::shared_ptr<const std::vector<RouteRole>> SharedTable() const { return table_; }
  Guard& GuardRef() { return *guard_; }

 private:
  void Declare(std::string_view method, std::string_view pattern, Role role);

  platform::http::Router& router_;
  platform::http::RouteGroup& group_;
  std::shared_ptr<Guard> guard_;
  std::shared_ptr<std::vector<RouteRole>> table_ = std::make_shared<std::vector<RouteRole>>();
};

// StandBy wraps a handler of a route that changes something (a role above
// viewer): while this process's instance stands by, the route answers 503
// with Retry-After and the active instance's address.
platform::http::Handler StandBy(api::ErrorKey key, Role need, platform::http::Handler h);

// Protect wraps a handler with the check for `need`; with the guard off (or
// an open route) the handler is returned as it is.
platform::http::Handler Protect(std::shared_ptr<Guard> guard, Role need, bool may_wait,
                                platform::http::Handler h);

}  // namespace foundation::access
