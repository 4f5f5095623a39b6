#pragma once
// HTTP conventions the three services share: JSON answers and error bodies,
// the request-metrics and CORS middlewares, the routes every service serves
// the same way, and running the server until the service stops.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"

namespace platform::metrics {
class CounterVec;
class HistogramVec;
class Registry;
}  // namespace platform::metrics

namespace foundation::api {

using platform::Expected;
using platform::http::Handler;
using platform::http::Middleware;
using platform::http::Request;
using platform::http::Response;

// WriteJSON: Content-Type "application/json", the status, the value as JSON
// ('<' '>' '&' escaped inside strings) and one newline.
void WriteJSON(Response& res, int status, const nlohmann::ordered_json& value);

// The member that carries an error message: "detail" in slotd, "error" in
// paneld and towerd.
enum class ErrorKey { kError, kDetail };
void WriteError(Response& res, int status, std::string_view message, ErrorKey key);

// ---- Route outcomes ----
// Route handlers return an Outcome: the answer, or a Problem whose kind
// decides the status. One Boundary per service turns outcomes into answers,
// so no handler writes error bodies or picks error codes by hand.

enum class Fault {
  kInvalid,      // 400: the request is malformed or refers to nothing valid
  kNotFound,     // 404
  kConflict,     // 409: the resource is busy or in a state that forbids it
  kUnavailable,  // 503: a dependency (Redis, a device) cannot serve now
  kInternal,     // 500
};

struct Problem {
  Fault kind = Fault::kInternal;
  std::string message;
  // Non-zero when a route's contract names a status the kinds do not cover
  // (413, 422, 501, 502, 504): that status is answered instead.
  int status = 0;

  int Status() const;
};

Problem Invalid(std::string message);
Problem NotFound(std::string message);
Problem Conflict(std::string message);
Problem Unavailable(std::string message);
Problem Internal(std::string message);
// WithStatus: a problem answered with exactly this status.
Problem WithStatus(int status, std::string message);

using Outcome = std::expected<Response, Problem>;
using OutcomeHandler = std::function<Outcome(Request&)>;

// JSON builds a JSON answer as WriteJSON writes it.
Response JSON(int status, const nlohmann::ordered_json& value);

// Boundary: the one place a service's problems become HTTP answers with its
// error body ("detail" or "error").
class Boundary {
 public:
  explicit Boundary(ErrorKey key) : key_(key) {}
  // Wrap adapts an outcome handler to the router.
  Handler operator()(OutcomeHandler fn) const;
  // Write answers a problem with the service's error body.
  void Write(Response& res, const Problem& p) const;
  ErrorKey Key() const { return key_; }

 private:
  ErrorKey key_;
};

// Which text becomes the `path` label of the request metrics.
enum class PathLabel {
  kURLPath,        // slotd: every concrete path is its own series
  kPattern,        // towerd: the matched route pattern
  kPatternOrPath,  // paneld: the pattern, or the path when there is none
};

// api_requests_total{method,path,status} and (towerd)
// api_request_duration_seconds{method,path}, registered once per registry.
platform::metrics::CounterVec& RequestCounter(platform::metrics::Registry& reg);
platform::metrics::HistogramVec& RequestDuration(platform::metrics::Registry& reg);

struct RequestMetrics {
  platform::metrics::CounterVec* requests = nullptr;
  platform::metrics::HistogramVec* duration = nullptr;  // optional
  PathLabel path_label = PathLabel::kURLPath;
};
Middleware MetricsMiddleware(RequestMetrics m);

// CORS: allow any origin and the methods GET, POST, PUT, DELETE and OPTIONS;
// an OPTIONS request is answered 204 without reaching the route. What else
// is allowed is the caller's choice. Browsers refuse the wildcard origin (and
// a wildcard header list) on a request with credentials, so where credentials
// are allowed the request's own Origin (and requested headers) are echoed,
// with "Vary: Origin" so that caches keep the answers apart.
struct CorsOptions {
  // Access-Control-Allow-Headers.
  std::string_view allow_headers;
  // Sends Access-Control-Allow-Credentials "true".
  bool allow_credentials = false;
};
// Any request header, credentials allowed.
inline const CorsOptions kCorsAnyHeaderWithCredentials{"*", true};
// Only Content-Type beyond the simple headers, no credentials.
inline const CorsOptions kCorsContentTypeOnly{"Content-Type", false};
Middleware CorsMiddleware(CorsOptions opts);

struct CommonRoutes {
  std::string_view index_html;                      // GET /
  std::optional<std::string_view> openapi_yaml;     // GET /openapi.yaml when present
  bool ping_json = true;                            // {"pong":"pong"}; slotd answers plain "pong"
  platform::metrics::Registry* registry = nullptr;  // default registry when null
};
void AddCommonRoutes(platform::http::RouteGroup& group, const CommonRoutes& routes);

// CommonRoute: one of those routes, for registrations that add something to
// each (access control); every one is a cheap GET answered inline.
struct CommonRoute {
  std::string pattern;
  Handler handler;
};
std::vector<CommonRoute> CommonRouteList(const CommonRoutes& routes);

// Run serves router on host:port until ctx ends, logging "api server
// starting" with the address first. A clean stop returns success; failing
// to listen or serve returns "api server: %w".
Expected<void> Run(const platform::Context& ctx, std::shared_ptr<platform::http::Router> router,
                   const std::string& host, int64_t port, platform::http::ServerOptions opts = {});

}  // namespace foundation::api
