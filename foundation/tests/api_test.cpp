/*
 * Tests the HTTP layer that services share: error bodies, CORS, request metrics, the common
 * routes, running a server, and the boundary that turns a handler's outcome into a response. Most
 * tests need no socket: Call builds a Request and passes it to Router::Dispatch, so middleware and
 * handler run on the test's own thread. Only the test of fa::Run opens ports, with a second thread
 * because Run blocks until its context ends. Request counts go to registries local to a test, so
 * exact values can be expected.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "foundation/api.hpp"
#include "platform/json.hpp"
#include "platform/metrics.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/support.hpp"

namespace fa = foundation::api;
using platform::http::Request;
using platform::http::Response;
using platform::http::Router;

namespace {

// Target and path get the same string, so a path given here should carry no query. Headers are
// added, not set, so a name may be repeated. The response starts with its defaults, which shows
// what a handler leaves untouched.
Response Call(const Router& r, const std::string& method, const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  Request req;
  req.method = method;
  req.target = path;
  req.path = path;
  for (const auto& [k, v] : headers) req.headers.Add(k, v);
  Response res;
  r.Dispatch(req, res);
  return res;
}

}  // namespace

// The body's format is the platform's (json_answer_test); the service's
// error key names the member.
TEST(Api, ErrorKeyNamesTheMember) {
  Response d, e;
  // The expected bodies are compared whole, including the newline that ends each one.
  fa::WriteError(d, 404, "gone", fa::ErrorKey::kDetail);
  fa::WriteError(e, 400, "bad", fa::ErrorKey::kError);
  EXPECT_EQ(d.status, 404);
  EXPECT_EQ(d.body, "{\"detail\":\"gone\"}\n");
  EXPECT_EQ(e.status, 400);
  EXPECT_EQ(e.body, "{\"error\":\"bad\"}\n");
}

TEST(Api, CorsVariants) {
  // With credentials allowed the answer names the caller's origin: browsers
  // refuse "*" together with credentials.
  const std::vector<std::pair<std::string, std::string>> from_page = {
      {"Origin", "http://127.0.0.1:9000"}, {"Access-Control-Request-Headers", "content-type"}};
  struct Case {
    fa::CorsOptions opts;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string origin, allow_headers, credentials, vary;
  };
  // With any header allowed, the names the browser asked for are echoed, here "content-type", or
  // "*" when it asked for none. Without an Origin there is no one to grant credentials to, so the
  // origin is "*" and the credentials value is empty, but Vary stays because the answer still
  // depends on Origin. The last row shows that a fixed list is sent as it stands, even with
  // credentials. An empty expected string means that Get finds no value.
  const Case cases[] = {
      {fa::kCorsAnyHeaderWithCredentials, from_page, "http://127.0.0.1:9000", "content-type",
       "true", "Origin"},
      {fa::kCorsAnyHeaderWithCredentials, {}, "*", "*", "", "Origin"},
      {fa::kCorsContentTypeOnly, from_page, "*", "Content-Type", "", ""},
      {fa::kCorsContentTypeOnly, {}, "*", "Content-Type", "", ""},
      {{"X-Token, Content-Type", true},
       from_page,
       "http://127.0.0.1:9000",
       "X-Token, Content-Type",
       "true",
       "Origin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.opts.allow_headers) + (c.headers.empty() ? "" : " with Origin"));
    Router r;
    // Counts handler calls, to tell an answer given by the middleware from one given by the route.
    int reached = 0;
    auto& g = r.Group();
    g.Use(fa::CorsMiddleware(c.opts));
    g.Post("/apply", [&](Request&, Response& res) {
      ++reached;
      res.Set(200, "text/plain", "ok");
    });
    // Only POST is registered for this path, so the preflight has to be answered by the middleware
    // itself: 204, no body, and the handler not reached.
    Response pre = Call(r, "OPTIONS", "/apply", c.headers);
    EXPECT_EQ(pre.status, 204);
    EXPECT_EQ(pre.body, "");
    EXPECT_EQ(reached, 0);
    EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Origin"), c.origin);
    EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Headers"), c.allow_headers);
    EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Credentials"), c.credentials);
    EXPECT_EQ(pre.headers.Get("Vary"), c.vary);
    // The real request needs the origin and credentials headers as well; without them a browser
    // withholds the answer from the page even after a good preflight.
    Response post = Call(r, "POST", "/apply", c.headers);
    EXPECT_EQ(post.status, 200);
    EXPECT_EQ(reached, 1);
    EXPECT_EQ(post.headers.Get("Access-Control-Allow-Origin"), c.origin);
    EXPECT_EQ(post.headers.Get("Access-Control-Allow-Credentials"), c.credentials);
  }
}

TEST(Api, RequestMetricsLabels) {
  platform::metrics::Registry reg;
  auto& counter = fa::RequestCounter(reg);
  auto& hist = fa::RequestDuration(reg);
  // The addresses are compared: asking the same registry twice must give the same counter, not a
  // second one under the same name.
  EXPECT_EQ(&counter, &fa::RequestCounter(reg));  // registered once

  struct Case {
    fa::PathLabel label;
    bool with_histogram;
    std::string a_label, b_label;
  };
  // Two requests for different items show the difference. By URL path they make two series with
  // the value 1 each; by pattern they fall into one series, "/items/{id}", with the value 2.
  for (const auto& c : {Case{fa::PathLabel::kURLPath, false, "/items/1", "/items/2"},
                        Case{fa::PathLabel::kPattern, true, "/items/{id}", "/items/{id}"},
                        Case{fa::PathLabel::kPatternOrPath, false, "/items/{id}", "/items/{id}"}}) {
    // A new registry for each case, so that counts from the case before do not add to the exact
    // values below.
    platform::metrics::Registry local;
    auto& cnt = fa::RequestCounter(local);
    auto& dur = fa::RequestDuration(local);
    Router r;
    auto& g = r.Group();
    // A null duration turns the histogram off while requests are still counted.
    g.Use(fa::MetricsMiddleware(
        {.requests = &cnt, .duration = c.with_histogram ? &dur : nullptr, .path_label = c.label}));
    // Leaving the status alone must still be counted as status="200", the response's default.
    g.Get("/items/{id}", [](Request&, Response& res) { res.body = "x"; });  // status untouched
    g.Get("/missing", [](Request&, Response& res) { res.status = 404; });
    Call(r, "GET", "/items/1");
    Call(r, "GET", "/items/2");
    Call(r, "GET", "/missing");
    Call(r, "GET", "/nowhere");  // not a route of the group: not counted
    std::string text = local.Expose();
    if (c.a_label == c.b_label) {
      EXPECT_NE(text.find("api_requests_total{method=\"GET\",path=\"" + c.a_label +
                          "\",status=\"200\"} 2"),
                std::string::npos)
          << text;
    } else {
      for (const auto& p : {c.a_label, c.b_label})
        EXPECT_NE(
            text.find("api_requests_total{method=\"GET\",path=\"" + p + "\",status=\"200\"} 1"),
            std::string::npos)
            << text;
    }
    // This route has no parameter, so its pattern equals its path and the label is the same in all
    // three modes.
    EXPECT_NE(text.find("path=\"/missing\",status=\"404\"} 1"), std::string::npos) << text;
    EXPECT_EQ(text.find("/nowhere"), std::string::npos) << text;
    // The histogram is registered in every case, so its presence in the text depends on whether
    // the middleware observed anything: no _count line may appear for a histogram without
    // observations.
    EXPECT_EQ(text.find("api_request_duration_seconds_count") != std::string::npos,
              c.with_histogram)
        << text;
  }
  (void)hist;
}

TEST(Api, CommonRoutes) {
  platform::metrics::Registry reg;
  // Gives the registry one known series, so the /metrics check below also proves that the registry
  // passed in is the one exposed.
  fa::RequestCounter(reg).With({"GET", "/", "200"}).Inc();
  // One flag switches two separate options: true pairs an OpenAPI document with the plain-text
  // ping, false pairs no document with the JSON ping. Two passes thus cover both values of each.
  for (bool slotd : {true, false}) {
    Router r;
    fa::AddCommonRoutes(
        r.Group(),
        {.index_html = "<html>страница</html>",
         .openapi_yaml = slotd ? std::optional<std::string_view>("openapi: 3.0.3\n") : std::nullopt,
         .ping_json = !slotd,
         .registry = &reg});
    Response index = Call(r, "GET", "/");
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.headers.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(index.body, "<html>страница</html>");
    Response ping = Call(r, "GET", "/_ping");
    if (slotd) {
      EXPECT_EQ(ping.headers.Get("Content-Type"), "text/plain");
      EXPECT_EQ(ping.body, "pong");
    } else {
      EXPECT_EQ(ping.headers.Get("Content-Type"), "application/json");
      EXPECT_EQ(ping.body, "{\"pong\":\"pong\"}\n");
    }
    Response metrics = Call(r, "GET", "/metrics");
    EXPECT_EQ(metrics.headers.Get("Content-Type"), platform::metrics::kContentType);
    EXPECT_NE(metrics.body.find("# TYPE api_requests_total counter"), std::string::npos);
    Response doc = Call(r, "GET", "/openapi.yaml");
    if (slotd) {
      EXPECT_EQ(doc.status, 200);
      EXPECT_EQ(doc.headers.Get("Content-Type"), "application/yaml; charset=utf-8");
      EXPECT_EQ(doc.body, "openapi: 3.0.3\n");
    } else {
      // Without a document the path is answered as any unknown one, not with an empty 200.
      EXPECT_EQ(doc.status, 404);
    }
  }
}

TEST(Api, RunServesUntilTheContextEndsAndReportsListenErrors) {
  auto router = std::make_shared<Router>();
  fa::AddCommonRoutes(
      router->Group(),
      {.index_html = "x", .openapi_yaml = std::nullopt, .ping_json = false, .registry = nullptr});

  // A port somebody else holds: "api server: %w" at once.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port is left at zero, so the system picks one; getsockname reads it back, and ntohs turns
  // it from network to host byte order.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int taken = ntohs(a.sin_port);
  // The socket is still listening during this call, which makes the port taken. Background is
  // never cancelled here, so Run has to return because of the listen error alone.
  auto r = fa::Run(platform::Context::Background(), router, "127.0.0.1", taken);
  ::close(fd);
  ASSERT_FALSE(r);
  // Only the beginning is compared, since the rest of the message is the system's reason.
  EXPECT_TRUE(r.error().Message().starts_with(
      "api server: listen tcp 127.0.0.1:" + std::to_string(taken) + ": "))
      << r.error().Message();

  // A free port: serves, and a cancelled context is a clean stop.
  int port = testsupport::FreePort();
  auto ctx = platform::Context::WithCancel(platform::Context::Background());
  platform::Expected<void> result;
  // Run blocks, so it gets its own thread. That thread writes result, and the test reads it only
  // after join, so the two never touch it at the same time.
  std::thread t([&] { result = fa::Run(ctx, router, "127.0.0.1", port); });
  ASSERT_TRUE(testsupport::WaitForPort(port, std::chrono::seconds(30)));
  auto ping = testsupport::Fetch(port, "GET /_ping HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->body, "pong");
  // Must come before join, because the cancelled context is what makes Run return. A stop of this
  // kind is reported as success, not as an error.
  ctx.Cancel();
  t.join();
  EXPECT_TRUE(result) << result.error().Message();
}

// ---- Route outcome boundary ----

namespace {

// A router whose group sets a header before every handler, as the CORS
// middleware does, with one route answered through the boundary.
struct BoundaryRoute {
  explicit BoundaryRoute(fa::ErrorKey key, fa::OutcomeHandler fn) {
    auto& g = r.Group();
    // The headers are set before next runs, so the boundary receives a response that already has
    // some. HeadersKept checks what becomes of them.
    g.Use([](platform::http::Handler next) -> platform::http::Handler {
      return [next = std::move(next)](Request& req, Response& res) {
        res.headers.Set("Access-Control-Allow-Origin", "*");
        res.headers.Set("X-Shared", "middleware");
        next(req, res);
      };
    });
    // The Boundary is a temporary that ends with this statement, so the handler it returns must
    // carry the key and the function itself.
    g.Get("/r", fa::Boundary(key)(std::move(fn)));
  }
  Response Get() { return Call(r, "GET", "/r"); }
  Router r;
};

}  // namespace

TEST(Boundary, StatusPerKind) {
  struct Case {
    fa::Problem problem;
    fa::Fault kind;
    int status;
  };
  std::vector<Case> cases = {
      {fa::Invalid("bad"), fa::Fault::kInvalid, 400},
      {fa::NotFound("bad"), fa::Fault::kNotFound, 404},
      {fa::Conflict("bad"), fa::Fault::kConflict, 409},
      {fa::Unavailable("bad"), fa::Fault::kUnavailable, 503},
      {fa::Internal("bad"), fa::Fault::kInternal, 500},
  };
  // Checks the mapping at three points: the kind the factory chose, the status derived from it,
  // and the answer of a route that returns the problem.
  for (const auto& c : cases) {
    EXPECT_EQ(c.problem.kind, c.kind);
    EXPECT_EQ(c.problem.Status(), c.status);
    BoundaryRoute route(fa::ErrorKey::kError,
                        [p = c.problem](Request&) -> fa::Outcome { return std::unexpected(p); });
    Response res = route.Get();
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(res.body, "{\"error\":\"bad\"}\n");
  }
}

TEST(Boundary, ExplicitStatus) {
  struct Case {
    int status;
    fa::Fault kind;
    int answered;
  };
  // WithStatus derives the kind from the status: 404, 409 and 503 have kinds of their own, the
  // other 4xx values here become kInvalid and the rest kInternal. The given status is still what
  // is answered, so 422 stays 422 although kInvalid alone means 400. For 200 the status is
  // dropped, and kInternal gives 500.
  std::vector<Case> cases = {
      {413, fa::Fault::kInvalid, 413},
      {422, fa::Fault::kInvalid, 422},
      {404, fa::Fault::kNotFound, 404},
      {409, fa::Fault::kConflict, 409},
      {503, fa::Fault::kUnavailable, 503},
      {501, fa::Fault::kInternal, 501},
      {502, fa::Fault::kInternal, 502},
      {504, fa::Fault::kInternal, 504},
      // A problem is never answered as a success or a redirect: a status
      // outside the error range falls back to the kind's.
      {200, fa::Fault::kInternal, 500},
      {302, fa::Fault::kInternal, 500},
      {0, fa::Fault::kInternal, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fa::Problem p = fa::WithStatus(c.status, "why");
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.Status(), c.answered);
    BoundaryRoute route(fa::ErrorKey::kDetail,
                        [p](Request&) -> fa::Outcome { return std::unexpected(p); });
    Response res = route.Get();
    EXPECT_EQ(res.status, c.answered);
    EXPECT_EQ(res.body, "{\"detail\":\"why\"}\n");
  }
  // The explicit status beats the kind.
  EXPECT_EQ((fa::Problem{fa::Fault::kNotFound, "x", 410}).Status(), 410);
}

TEST(Boundary, ErrorKeyIsTheServices) {
  for (auto key : {fa::ErrorKey::kDetail, fa::ErrorKey::kError}) {
    fa::Boundary b(key);
    EXPECT_EQ(b.Key(), key);
    Response res;
    b.Write(res, fa::NotFound("не найдено <x>"));
    EXPECT_EQ(res.status, 404);
    std::string member = key == fa::ErrorKey::kDetail ? "detail" : "error";
    EXPECT_EQ(res.body, "{\"" + member + "\":\"не найдено \\u003cx\\u003e\"}\n");
  }
}

TEST(Boundary, HeadersKept) {
  // A success: the answer's own headers are added, a header both set is the
  // answer's (once), and the middleware's others stay.
  BoundaryRoute ok(fa::ErrorKey::kError, [](Request&) -> fa::Outcome {
    Response res = fa::JSON(201, platform::json::Json{{"id", 7}});
    // The middleware has already set X-Shared, so this is the name on which both sides collide.
    res.headers.Set("X-Shared", "answer");
    // Repeated names within the answer must all survive. Copying the headers over one by one with
    // Set would leave only b=2.
    res.headers.Add("Set-Cookie", "a=1");
    res.headers.Add("Set-Cookie", "b=2");
    return res;
  });
  Response res = ok.Get();
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, "{\"id\":7}\n");
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(res.headers.Get("Access-Control-Allow-Origin"), "*");
  std::vector<std::string> shared, cookies;
  // Walks every header because Get gives a single value and would not reveal a leftover duplicate
  // of X-Shared or a lost cookie.
  for (const auto& [k, v] : res.headers.All()) {
    if (k == "X-Shared") shared.push_back(v);
    if (k == "Set-Cookie") cookies.push_back(v);
  }
  EXPECT_EQ(shared, std::vector<std::string>{"answer"});
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));

  // A problem: the error body, and the middleware's headers stay.
  BoundaryRoute bad(fa::ErrorKey::kError,
                    [](Request&) -> fa::Outcome { return std::unexpected(fa::Conflict("busy")); });
  // A problem has no X-Shared of its own, so here the middleware's value remains, unlike in the
  // success above.
  res = bad.Get();
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(res.headers.Get("X-Shared"), "middleware");
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");

  // A plain answer without a status keeps the default 200.
  BoundaryRoute plain(fa::ErrorKey::kError, [](Request&) -> fa::Outcome {
    Response r;
    r.body = "x";
    return r;
  });
  res = plain.Get();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "x");
}
