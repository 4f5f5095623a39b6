/*
 * Wraps route handlers so that the access check runs before the service's own code, and records
 * the role of each route it registers. Handle and GetInline put Protect outside StandBy, so a
 * caller must pass the check before it can learn the active instance's address. WebSocket checks
 * in a router middleware instead, accepting a token or a ticket, and Common adds the endpoint that
 * issues those tickets.
 */
#include "foundation/access_routes.hpp"

#include <nlohmann/json.hpp>

#include "foundation/instance.hpp"

namespace foundation::access {

using platform::http::Handler;
using platform::http::Request;
using platform::http::Response;

Handler Protect(std::shared_ptr<Guard> guard, Role need, bool may_wait, Handler h) {
  // Decided once, at registration: an open route or a disabled guard gets the bare handler with no
  // cost per request.
  if (!guard->Enabled() || need == Role::kOpen) return h;
  return [guard, need, may_wait, h = std::move(h)](Request& req, Response& res) {
    Verdict v = guard->Check(req, need, may_wait);
    if (v.kind != Verdict::Kind::kAllow) {
      guard->Refuse(req, v, need, res);
      return;
    }
    h(req, res);
  };
}

Handler StandBy(api::ErrorKey key, Role need, Handler h) {
  // Routes that need viewer or less stay unwrapped, so a standby instance answers them too.
  if (need <= Role::kViewer) return h;
  return [key, h = std::move(h)](Request& req, Response& res) {
    // Looked up on each request, so an instance installed after the routes is still honoured. With
    // none installed the handler runs as if active.
    const Instance* i = InstalledInstance();
    if (!i || i->Active()) {
      h(req, res);
      return;
    }
    // Retry-After counts seconds; the active instance's address goes into
    // a header of its own and the message.
    const std::string active = i->ActiveAddress();
    res.headers.Set("Retry-After", std::to_string(i->RetryAfterSeconds()));
    if (!active.empty()) res.headers.Set("Active-Instance", active);
    api::WriteError(res, 503,
                    active.empty() ? "standing by: no active instance is known yet"
                                   : "standing by: the active instance is at " + active,
                    key);
  };
}

Routes::Routes(platform::http::Router& router, platform::http::RouteGroup& group,
               std::shared_ptr<Guard> guard)
    : router_(router), group_(group), guard_(std::move(guard)) {}

void Routes::Declare(std::string_view method, std::string_view pattern, Role role) {
  table_->push_back({std::string(method), std::string(pattern), role});
}

Routes& Routes::Handle(std::string_view method, std::string_view pattern, Role role, Handler h) {
  group_.Handle(method, pattern,
                Protect(guard_, role, true, StandBy(guard_->Key(), role, std::move(h))));
  Declare(method, pattern, role);
  return *this;
}

// Passes may_wait as false, unlike Handle: a caller held back gets its 429 at once instead of
// sleeping on the thread that runs the handler.
Routes& Routes::GetInline(std::string_view pattern, Role role, Handler h) {
  group_.GetInline(pattern,
                   Protect(guard_, role, false, StandBy(guard_->Key(), role, std::move(h))));
  Declare("GET", pattern, role);
  return *this;
}

Routes& Routes::WebSocket(std::string_view pattern, Role role,
                          platform::http::WsHandlers handlers) {
  router_.WebSocket(pattern, std::move(handlers));
  Declare("WS", pattern, role);
  if (!guard_->Enabled() || role == Role::kOpen) return *this;
  // Runs on the I/O thread before the upgrade: it never waits, a caller
  // held back is refused at once.
  router_.Use([g = guard_, p = std::string(pattern), role](Handler next) -> Handler {
    return [g, p, role, next = std::move(next)](Request& req, Response& res) {
      // The middleware is not tied to one route, so it passes on requests for other patterns or
      // methods untouched.
      if (req.pattern != p || req.method != "GET") {
        next(req, res);
        return;
      }
      const std::string auth = req.headers.Get("Authorization");
      const std::string ticket = req.Query("ticket");
      // A bearer token wins over a ticket, which then stays unspent. With neither, Check runs and
      // answers that the token is missing.
      Verdict v = (!BearerToken(auth).empty() || ticket.empty())
                      ? g->Check(req, role, false)
                      : g->CheckTicket(req, ticket, role);
      if (v.kind != Verdict::Kind::kAllow) {
        g->Refuse(req, v, role, res);
        return;
      }
      next(req, res);
    };
  });
  return *this;
}

Routes& Routes::Common(const api::CommonRoutes& routes) {
  const bool metrics_open = !guard_->Config().metrics_need_token;
  for (auto& r : api::CommonRouteList(routes)) {
    Role role = Role::kViewer;
    if (r.pattern == "/" || r.pattern == "/_ping" || (r.pattern == "/metrics" && metrics_open))
      role = Role::kOpen;
    GetInline(r.pattern, role, std::move(r.handler));
  }
  // The ticket carries the role of the token that asked for it.
  group_.Post(kTicketPath, [g = guard_](Request& req, Response& res) {
    // With the guard off there is no token to take a role from, and CheckTicket then admits
    // without a lookup.
    Role role = Role::kAdmin;
    if (g->Enabled()) {
      // Checked here rather than through Protect because the handler needs the granted role from
      // the verdict. Viewer is enough to ask, and an operator's token still yields an operator
      // ticket.
      Verdict v = g->Check(req, Role::kViewer, true);
      if (v.kind != Verdict::Kind::kAllow) {
        g->Refuse(req, v, Role::kViewer, res);
        return;
      }
      role = v.granted;
    }
    auto ticket = g->IssueTicket(role);
    // Covers both a failed random source and a full ticket map.
    if (!ticket) {
      api::WriteError(res, 503, ticket.error().Message(), g->Key());
      return;
    }
    api::WriteJSON(res, 200,
                   nlohmann::ordered_json{{"ticket", *ticket},
                                          {"expires_in_sec", Guard::kTicketLifetime.count()}});
  });
  Declare("POST", kTicketPath, Role::kViewer);
  return *this;
}

}  // namespace foundation::access
