/*
 * Turns what route handlers return into HTTP answers and builds the middlewares and common routes
 * around them. A handler returns an Outcome; Boundary merges a good answer into the router's
 * response, or writes the Problem with the status it works out to. The middlewares act on either
 * side of the next handler: CORS sets its headers before calling on, while the metrics read the
 * status once the call is back. Because Boundary merges headers instead of replacing the response,
 * those set earlier survive.
 */
#include "foundation/api.hpp"

#include "platform/json.hpp"
#include "platform/json_answer.hpp"
#include "platform/log.hpp"
#include "platform/metrics.hpp"

namespace foundation::api {

namespace metrics = platform::metrics;

void WriteJSON(Response& res, int status, const nlohmann::ordered_json& value) {
  platform::json::WriteJSON(res, status, value);
}

void WriteError(Response& res, int status, std::string_view message, ErrorKey key) {
  platform::json::WriteError(res, status, message, key == ErrorKey::kDetail ? "detail" : "error");
}

int Problem::Status() const {
  // Only an error status overrides the kind: a problem is never answered as
  // a success or a redirect.
  if (status >= 400 && status <= 599) return status;
  switch (kind) {
    case Fault::kInvalid:
      return 400;
    case Fault::kNotFound:
      return 404;
    case Fault::kConflict:
      return 409;
    case Fault::kUnavailable:
      return 503;
    case Fault::kInternal:
      return 500;
  }
  // Reached only by a kind outside the enum.
  return 500;
}

Problem Invalid(std::string message) { return {Fault::kInvalid, std::move(message)}; }
Problem NotFound(std::string message) { return {Fault::kNotFound, std::move(message)}; }
Problem Conflict(std::string message) { return {Fault::kConflict, std::move(message)}; }
Problem Unavailable(std::string message) { return {Fault::kUnavailable, std::move(message)}; }
Problem Internal(std::string message) { return {Fault::kInternal, std::move(message)}; }

// The exact statuses are tested before the 4xx range, or 404 and 409 would become kInvalid. For
// example, 422 gets kInvalid and is answered as 422, and 502 keeps kInternal and is answered as
// 502. A number outside 400 to 599, say 200, is stored but ignored by Status(), which then answers
// 500 from kInternal.
Problem WithStatus(int status, std::string message) {
  Fault kind = Fault::kInternal;
  if (status == 404)
    kind = Fault::kNotFound;
  else if (status == 409)
    kind = Fault::kConflict;
  else if (status == 503)
    kind = Fault::kUnavailable;
  else if (status >= 400 && status < 500)
    kind = Fault::kInvalid;
  return {kind, std::move(message), status};
}

Response JSON(int status, const nlohmann::ordered_json& value) {
  Response res;
  WriteJSON(res, status, value);
  return res;
}

Handler Boundary::operator()(OutcomeHandler fn) const {
  // The handler holds its own copy of the Boundary, so it stays valid after the object it was made
  // from is gone.
  return [self = *this, fn = std::move(fn)](Request& req, Response& res) {
    Outcome out = fn(req);
    if (!out) return self.Write(res, out.error());
    // Headers set by middleware before the handler ran (CORS) stay.
    Response& answer = *out;
    res.status = answer.status;
    // Deleting and adding are two passes on purpose: a name the answer carries twice keeps both
    // values, whereas deleting inside the second loop would drop the first one again.
    for (const auto& [k, v] : answer.headers.All()) res.headers.Del(k);
    for (const auto& [k, v] : answer.headers.All()) res.headers.Add(k, v);
    res.body = std::move(answer.body);
  };
}

void Boundary::Write(Response& res, const Problem& p) const {
  WriteError(res, p.Status(), p.message, key_);
}

metrics::CounterVec& RequestCounter(metrics::Registry& reg) {
  return reg.NewCounterVec("api_requests_total", "Total number of API requests",
                           {"method", "path", "status"});
}

metrics::HistogramVec& RequestDuration(metrics::Registry& reg) {
  return reg.NewHistogramVec("api_request_duration_seconds", "Duration of API requests in seconds",
                             {"method", "path"}, metrics::DefaultBuckets());
}

Middleware MetricsMiddleware(RequestMetrics m) {
  return [m](Handler next) -> Handler {
    return [m, next = std::move(next)](Request& req, Response& res) {
      auto start = std::chrono::steady_clock::now();
      // The status starts at 200, so a handler that only writes a body is
      // counted as 200.
      next(req, res);
      std::string path;
      switch (m.path_label) {
        case PathLabel::kURLPath:
          path = req.path;
          break;
        case PathLabel::kPattern:
          path = req.pattern;
          break;
        case PathLabel::kPatternOrPath:
          path = req.pattern.empty() ? req.path : req.pattern;
          break;
      }
      // Label values go by position and must follow the order in RequestCounter: method, path,
      // status. The duration below leaves out the status, as its family declares only two labels.
      if (m.requests) m.requests->With({req.method, path, std::to_string(res.status)}).Inc();
      if (m.duration) {
        std::chrono::duration<double> secs = std::chrono::steady_clock::now() - start;
        m.duration->With({req.method, path}).Observe(secs.count());
      }
    };
  };
}

Middleware CorsMiddleware(CorsOptions opts) {
  return [opts](Handler next) -> Handler {
    return [opts, next = std::move(next)](Request& req, Response& res) {
      res.headers.Set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
      const std::string origin = req.headers.Get("Origin");
      if (!opts.allow_credentials || origin.empty()) {
        res.headers.Set("Access-Control-Allow-Origin", "*");
        res.headers.Set("Access-Control-Allow-Headers", opts.allow_headers);
      } else {
        res.headers.Set("Access-Control-Allow-Origin", origin);
        res.headers.Set("Access-Control-Allow-Credentials", "true");
        const std::string asked = req.headers.Get("Access-Control-Request-Headers");
        // With "*" the list the browser asked for is echoed, so a request for "X-A, X-B" gets
        // exactly that back; any other setting is sent as it stands. The view may point into
        // `asked`, which has to stay alive until the header is set. When nothing was asked for,
        // the header is left out.
        const std::string_view allowed = opts.allow_headers == "*" ? asked : opts.allow_headers;
        if (!allowed.empty()) res.headers.Set("Access-Control-Allow-Headers", allowed);
      }
      // Set outside the branches, because the wildcard answer to a request without Origin also
      // differs from what a request with one would get.
      if (opts.allow_credentials) res.headers.Set("Vary", "Origin");
      // The CORS headers are already in place here, so the early answer carries them; `next`, and
      // with it every middleware further in, does not run.
      if (req.method == "OPTIONS") {
        res.status = 204;
        res.body.clear();
        return;
      }
      next(req, res);
    };
  };
}

std::vector<CommonRoute> CommonRouteList(const CommonRoutes& routes) {
  std::vector<CommonRoute> out;
  // CommonRoutes holds only views, while the handlers live on in the router, so the page is copied
  // here and the API document below.
  std::string index(routes.index_html);
  out.push_back(
      {"/", [index](Request&, Response& res) { res.Set(200, "text/html; charset=utf-8", index); }});
  if (routes.ping_json) {
    out.push_back({"/_ping", [](Request&, Response& res) {
                     WriteJSON(res, 200, nlohmann::ordered_json{{"pong", "pong"}});
                   }});
  } else {
    out.push_back({"/_ping", [](Request&, Response& res) { res.Set(200, "text/plain", "pong"); }});
  }
  // The handler keeps this bare pointer and reads the registry on each request, so a registry
  // passed in must outlive the routes.
  metrics::Registry* reg = routes.registry ? routes.registry : &metrics::Registry::Default();
  out.push_back({"/metrics", [reg](Request&, Response& res) {
                   res.Set(200, metrics::kContentType, reg->Expose());
                 }});
  if (routes.openapi_yaml) {
    std::string doc(*routes.openapi_yaml);
    out.push_back({"/openapi.yaml", [doc](Request&, Response& res) {
                     res.Set(200, "application/yaml; charset=utf-8", doc);
                   }});
  }
  return out;
}

void AddCommonRoutes(platform::http::RouteGroup& group, const CommonRoutes& routes) {
  for (auto& r : CommonRouteList(routes)) group.GetInline(r.pattern, std::move(r.handler));
}

Expected<void> Run(const platform::Context& ctx, std::shared_ptr<platform::http::Router> router,
                   const std::string& host, int64_t port, platform::http::ServerOptions opts) {
  std::string addr = host + ":" + std::to_string(port);
  platform::log::Info("api server starting", {{"addr", addr}});
  platform::http::Server server(std::move(router), opts);
  if (auto r = server.Listen(host, int(port)); !r) return platform::Wrap("api server", r.error());
  if (auto r = server.Serve(ctx); !r) return platform::Wrap("api server", r.error());
  return {};
}

}  // namespace foundation::api
