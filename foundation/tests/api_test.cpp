#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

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

Response Call(const Router& r, const std::string& method, const std::string& path) {
  Request req;
  req.method = method;
  req.target = path;
  req.path = path;
  Response res;
  r.Dispatch(req, res);
  return res;
}

}  // namespace

TEST(Api, WriteJSONAndErrors) {
  Response res;
  fa::WriteJSON(res, 201,
                platform::json::Json{{"b", "<a&b>"}, {"a", platform::json::Json::array()}});
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(res.body, "{\"b\":\"\\u003ca\\u0026b\\u003e\",\"a\":[]}\n");

  Response d, e;
  fa::WriteError(d, 404, "не найдено", fa::ErrorKey::kDetail);
  fa::WriteError(e, 400, "bad", fa::ErrorKey::kError);
  EXPECT_EQ(d.status, 404);
  EXPECT_EQ(d.body, "{\"detail\":\"не найдено\"}\n");
  EXPECT_EQ(e.body, "{\"error\":\"bad\"}\n");
}

TEST(Api, CorsVariants) {
  struct Case {
    fa::CorsStyle style;
    std::string allow_headers;
    std::string credentials;
  };
  for (const auto& c : {Case{fa::CorsStyle::kSlotd, "*", "true"},
                        Case{fa::CorsStyle::kTowerd, "Content-Type", ""}}) {
    Router r;
    int reached = 0;
    auto& g = r.Group();
    g.Use(fa::CorsMiddleware(c.style));
    g.Post("/apply", [&](Request&, Response& res) {
      ++reached;
      res.Set(200, "text/plain", "ok");
    });
    Response pre = Call(r, "OPTIONS", "/apply");
    EXPECT_EQ(pre.status, 204);
    EXPECT_EQ(pre.body, "");
    EXPECT_EQ(reached, 0);
    EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Headers"), c.allow_headers);
    EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Credentials"), c.credentials);
    Response post = Call(r, "POST", "/apply");
    EXPECT_EQ(post.status, 200);
    EXPECT_EQ(reached, 1);
    EXPECT_EQ(post.headers.Get("Access-Control-Allow-Origin"), "*");
  }
}

TEST(Api, RequestMetricsLabels) {
  platform::metrics::Registry reg;
  auto& counter = fa::RequestCounter(reg);
  auto& hist = fa::RequestDuration(reg);
  EXPECT_EQ(&counter, &fa::RequestCounter(reg));  // registered once

  struct Case {
    fa::PathLabel label;
    bool with_histogram;
    std::string a_label, b_label;
  };
  for (const auto& c : {Case{fa::PathLabel::kURLPath, false, "/items/1", "/items/2"},
                        Case{fa::PathLabel::kPattern, true, "/items/{id}", "/items/{id}"},
                        Case{fa::PathLabel::kPatternOrPath, false, "/items/{id}", "/items/{id}"}}) {
    platform::metrics::Registry local;
    auto& cnt = fa::RequestCounter(local);
    auto& dur = fa::RequestDuration(local);
    Router r;
    auto& g = r.Group();
    g.Use(fa::MetricsMiddleware(
        {.requests = &cnt, .duration = c.with_histogram ? &dur : nullptr, .path_label = c.label}));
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
    EXPECT_NE(text.find("path=\"/missing\",status=\"404\"} 1"), std::string::npos) << text;
    EXPECT_EQ(text.find("/nowhere"), std::string::npos) << text;
    EXPECT_EQ(text.find("api_request_duration_seconds_count") != std::string::npos,
              c.with_histogram)
        << text;
  }
  (void)hist;
}

TEST(Api, CommonRoutes) {
  platform::metrics::Registry reg;
  fa::RequestCounter(reg).With({"GET", "/", "200"}).Inc();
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
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int taken = ntohs(a.sin_port);
  auto r = fa::Run(platform::Context::Background(), router, "127.0.0.1", taken);
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with(
      "api server: listen tcp 127.0.0.1:" + std::to_string(taken) + ": "))
      << r.error().Message();

  // A free port: serves, and a cancelled context is a clean stop.
  int port = testsupport::FreePort();
  auto ctx = platform::Context::WithCancel(platform::Context::Background());
  platform::Expected<void> result;
  std::thread t([&] { result = fa::Run(ctx, router, "127.0.0.1", port); });
  ASSERT_TRUE(testsupport::WaitForPort(port, std::chrono::seconds(30)));
  auto ping = testsupport::Fetch(port, "GET /_ping HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->body, "pong");
  ctx.Cancel();
  t.join();
  EXPECT_TRUE(result) << result.error().Message();
}
