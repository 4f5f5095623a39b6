#pragma once
// HTTP/1.1 server with a router, route groups with middleware, and WebSocket
// sessions on the same port. The network edge is asynchronous (Beast with
// coroutines on one io_context). Routes come in three kinds:
//   - Handle: a plain synchronous handler run on a worker pool, so it may
//     block on Redis, devices or long waits;
//   - HandleInline: a handler run on the I/O thread, for cheap answers that
//     never block (a ping, a static page, the metrics text);
//   - HandleAsync: a handler run on the I/O thread that answers later, from
//     any thread, through a Reply (a device delay waiting on a timer).
// Nothing here exposes Beast or Asio.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.hpp"
#include "platform/error.hpp"

namespace platform::http {

// Header list with case-insensitive lookup; keeps order and duplicates.
class Headers {
 public:
  // Get returns the first value for name, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Set replaces every value of name with one value.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

struct Request {
  std::string method;     // "GET"
  std::string target;     // as received: "/a/b?x=1"
  std::string path;       // percent-decoded path: "/a/b"
  std::string raw_query;  // "x=1"
  Headers headers;
  std::string body;
  std::string remote_addr;  // "127.0.0.1:53422"

  // The request's context: derived from the context the server serves
  // under, so stopping the server cancels it. Handlers pass it to Redis and
  // to device work. Router::Dispatch without a server leaves a background
  // context.
  Context ctx = Context::Background();

  // Set by the router: the matched pattern ("/ptl/{ip}/{unit}") and the
  // path parameters by name (already percent-decoded).
  std::string pattern;
  std::map<std::string, std::string> params;

  std::string Param(std::string_view name) const;
  // Query returns the first value of a query parameter ("" when absent).
  std::string Query(std::string_view key) const;
  bool HasQuery(std::string_view key) const;
  // QueryAll returns every value of a query parameter, in order.
  std::vector<std::string> QueryAll(std::string_view key) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  void Set(int code, std::string_view content_type, std::string body_text) {
    status = code;
    headers.Set("Content-Type", content_type);
    body = std::move(body_text);
  }
};

using Handler = std::function<void(Request&, Response&)>;
using Middleware = std::function<Handler(Handler)>;

// Reply answers an asynchronous route. It may be copied and called from any
// thread; only the first call counts. A reply that comes after the server
// stopped, or after the connection is gone, is dropped.
using Reply = std::function<void(Response)>;
// AsyncHandler runs on the I/O thread and must return without blocking; it
// answers by calling the Reply now or later. The request stays valid until
// the handler returns: copy what the answer needs.
using AsyncHandler = std::function<void(Request&, Reply)>;

// WebSocket session: thread-safe Send from any thread; writes are queued on
// the session's strand and never overlap. A client whose queue passes the
// limit is dropped.
class WsSession {
 public:
  virtual ~WsSession() = default;
  // Send queues one text frame; returns false when the session is closed or
  // was dropped for falling behind.
  virtual bool Send(std::string text) = 0;
  // Close sends a close frame (normal closure) and ends the session.
  virtual void Close() = 0;
  virtual bool Closed() const = 0;
  virtual const std::string& RemoteAddr() const = 0;
  // Id is unique per process, useful as a key in hub sets.
  virtual uint64_t Id() const = 0;
};

struct WsOptions {
  // A peer that sends nothing (not even a pong) for this long is dropped.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(60)};
  // A single frame write that takes longer drops the peer.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(10)};
  // The server pings at this interval (0: never).
  std::chrono::milliseconds ping_interval{std::chrono::seconds(30)};
  // Queued frames beyond this drop the peer.
  size_t max_queue = 256;
  size_t max_message = 1 << 20;
};

// Callbacks run on a pool of their own, never on the I/O thread and never
// behind blocked route handlers. on_open runs before any on_message of that
// session; on_close runs once, last.
struct WsHandlers {
  std::function<void(const std::shared_ptr<WsSession>&, const Request&)> on_open;
  std::function<void(const std::shared_ptr<WsSession>&, std::string text)> on_message;
  std::function<void(const std::shared_ptr<WsSession>&)> on_close;
  // on_upgrade_error (optional) hears of a request for the route that is no
  // WebSocket upgrade (a plain GET) and of a refused handshake (a missing or
  // invalid Sec-WebSocket-Key); the client gets the HTTP error answer.
  std::function<void(const Request&, const std::string& error)> on_upgrade_error;
  WsOptions options;
};

class Router;

// RouteGroup: routes registered here pass through the group's middleware
// (first added = outermost). Requests for paths the group serves reach the
// middleware even when the method does not match, so a CORS middleware can
// answer preflight requests; method mismatches then get 405.
//
// Inline routes run the middleware and the handler on the I/O thread: both
// must not block. Async routes run the middleware and the handler on the I/O
// thread too; the middleware's `next` returns once the handler has returned,
// before the reply, so a middleware that reads the status after `next` (a
// request counter) sees 200, not the answer's status. Headers a middleware
// sets before `next` are added to the answer unless the answer sets them.
class RouteGroup {
 public:
  RouteGroup& Use(Middleware m);
  RouteGroup& Handle(std::string_view method, std::string_view pattern, Handler h);
  RouteGroup& HandleInline(std::string_view method, std::string_view pattern, Handler h);
  RouteGroup& HandleAsync(std::string_view method, std::string_view pattern, AsyncHandler h);
  RouteGroup& Get(std::string_view pattern, Handler h) {
    return Handle("GET", pattern, std::move(h));
  }
  RouteGroup& GetInline(std::string_view pattern, Handler h) {
    return HandleInline("GET", pattern, std::move(h));
  }
  RouteGroup& Post(std::string_view pattern, Handler h) {
    return Handle("POST", pattern, std::move(h));
  }
  RouteGroup& Put(std::string_view pattern, Handler h) {
    return Handle("PUT", pattern, std::move(h));
  }
  RouteGroup& Delete(std::string_view pattern, Handler h) {
    return Handle("DELETE", pattern, std::move(h));
  }

 private:
  friend class Router;
  explicit RouteGroup(Router* r) : router_(r) {}
  Router* router_;
  std::vector<Middleware> middleware_;
};

// Router: patterns are literal segments and {name} parameters
// ("/ptl/{ip}/{unit}"); a final "{name...}" matches the rest of the path.
// A literal segment wins over a parameter at the same place.
// Unmatched paths: 404 via the not-found handler (default: text
// "404 page not found"). Known path, wrong method: 405 with an Allow header.
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Routes directly on the router (no group middleware); the kinds are those
  // of RouteGroup.
  void Handle(std::string_view method, std::string_view pattern, Handler h);
  void HandleInline(std::string_view method, std::string_view pattern, Handler h);
  void HandleAsync(std::string_view method, std::string_view pattern, AsyncHandler h);
  void GetInline(std::string_view pattern, Handler h) {
    HandleInline("GET", pattern, std::move(h));
  }
  // Middleware on the router itself: sees every request, matched or not
  // (also the WebSocket upgrade requests before the upgrade, on the I/O
  // thread: router middleware must not block).
  void Use(Middleware m);
  RouteGroup& Group();
  void WebSocket(std::string_view pattern, WsHandlers handlers);
  void NotFound(Handler h);
  void MethodNotAllowed(Handler h);

  // Dispatch runs a request through the router (used by tests without
  // sockets); for an async route it waits for the reply. Routes and
  // middleware are registered before the router serves requests.
  void Dispatch(Request& req, Response& res) const;

  struct Impl;
  Impl& impl() { return *impl_; }
  const Impl& impl() const { return *impl_; }

 private:
  friend class RouteGroup;
  std::unique_ptr<Impl> impl_;
  std::vector<std::unique_ptr<RouteGroup>> groups_;
};

struct ServerOptions {
  // Time limits; zero means no limit and must be asked for.
  // read_header_timeout and read_timeout run from the start of a request
  // (the connection's accept for the first one); write_timeout runs from the
  // end of the request headers, so it bounds the handler and the write
  // together (a later answer is not sent); idle_timeout bounds the wait for
  // the next request on a kept-alive connection (read_timeout when zero).
  // The write limit is off by default because service routes wait several
  // seconds on devices by contract.
  std::chrono::milliseconds read_header_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds write_timeout{0};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  size_t body_limit = 8 * 1024 * 1024;  // larger bodies get 413
  size_t header_limit = 64 * 1024;      // larger headers get 431; malformed requests 400
  // Connections beyond this are accepted and closed at once (0: no cap).
  size_t max_connections = 1024;
  std::chrono::milliseconds shutdown_timeout{std::chrono::seconds(5)};
  int io_threads = 1;
  // Cap of the pool that runs blocking handlers; it grows on demand. A
  // connection has one request in progress at a time, so the connection cap
  // is enough for every one of them to wait at once.
  size_t max_workers = 1024;
  // Cap of the separate pool that runs WebSocket callbacks.
  size_t ws_workers = 64;
};

class Server {
 public:
  Server(std::shared_ptr<Router> router, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listen binds host:port (port 0 picks a free one); an empty host listens
  // on every address, IPv6 included. Error text is the system's, e.g.
  // "listen tcp 127.0.0.1:8000: bind: Address already in use".
  Expected<void> Listen(const std::string& host, int port);
  int Port() const;
  // Serve runs until ctx is cancelled, then shuts down gracefully: the
  // listener closes at once, requests in progress get until the shutdown
  // deadline, idle connections close. Every request's context derives from
  // ctx and is cancelled when the stop begins. Returns success after a clean
  // stop.
  Expected<void> Serve(const Context& ctx);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// BasicAuth parses an "Authorization: Basic ..." header.
std::optional<std::pair<std::string, std::string>> ParseBasicAuth(std::string_view header);
// ConstantTimeEqual compares two secrets without early exit.
bool ConstantTimeEqual(std::string_view a, std::string_view b);
std::string Base64Encode(std::string_view in);
std::optional<std::string> Base64Decode(std::string_view in);
// PercentDecode decodes %XX (and '+' as space when form is true).
std::optional<std::string> PercentDecode(std::string_view in, bool form = false);
std::string PercentEncode(std::string_view in);
// ParseQuery splits "a=1&b=2" into decoded pairs, in order.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);

}  // namespace platform::http
