/*
 * Drives the router and the HTTP helpers in-process, with no socket: Make builds a request,
 * Dispatch fills a response, and the tests compare status, body, headers and the pattern left in
 * the request. Echo handlers put the route's name and its parameters into the body, so one string
 * shows both which route won and how its values were decoded. Tag middleware writes to a log owned
 * by the test, which turns nesting order into a vector that can be compared. Routes and middleware
 * go in before the dispatch that relies on them, and the log must outlive the router that points
 * to it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http.hpp"
#include "platform/timer.hpp"

namespace platform::http {
namespace {

// Splits the target at the first '?': "/x?a=1&a=2&empty=" gives path "/x" and raw_query
// "a=1&a=2&empty=". Without a '?', find returns npos, substr takes the whole target and raw_query
// is left untouched.
Request Make(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  auto q = r.target.find('?');
  // The result is dereferenced unchecked, so targets given to Make need valid percent escapes. The
  // decoded path cannot tell an encoded slash from a separator: "/ptl/a%20b/x%2Fy" becomes "/ptl/a
  // b/x/y". A single parameter "x/y" can therefore only be recovered from target, which stays
  // encoded.
  r.path = *PercentDecode(r.target.substr(0, q));
  if (q != std::string::npos) r.raw_query = r.target.substr(q + 1);
  return r;
}

// The name is copied into the handler, which outlives this call. Each parameter is appended as "
// key=value" in the iteration order of params, so the expected bodies in the tables depend on that
// order.
Handler Echo(std::string name) {
  return [name](Request& req, Response& res) {
    std::string body = name;
    for (auto& [k, v] : req.params) body += " " + k + "=" + v;
    res.Set(200, "text/plain", body);
  };
}

// The outer lambda wraps a handler and the inner one runs per request. "<name" is logged only
// after next returns, so two nested tags a and b leave "a>", "b>", "<b", "<a".
Middleware Tag(std::vector<std::string>* log, std::string name) {
  return [log, name](Handler next) -> Handler {
    return [log, name, next](Request& req, Response& res) {
      log->push_back(name + ">");
      next(req, res);
      log->push_back("<" + name);
    };
  };
}

// The CORS pattern used by the services: answers preflight itself.
Middleware Cors() {
  return [](Handler next) -> Handler {
    return [next](Request& req, Response& res) {
      // Set before the method check, so the header is present on preflight answers and also on
      // whatever next produces, including a 405.
      res.headers.Set("Access-Control-Allow-Origin", "*");
      if (req.method == "OPTIONS") {
        // Returning without calling next keeps the rest of the chain, and the handler, from
        // running.
        res.status = 204;
        return;
      }
      next(req, res);
    };
  };
}

struct Case {
  std::string method;
  std::string target;
  int status;
  std::string body;     // expected body ("" = do not check)
  std::string pattern;  // expected Request::pattern after dispatch
};

TEST(RouterTest, ResolvesRoutesByTable) {
  Router r;
  r.Handle("GET", "/", Echo("root"));
  r.Handle("GET", "/ptl/{ip}/{unit}", Echo("unit"));
  r.Handle("GET", "/ptl/{ip}/status", Echo("status"));
  r.Handle("POST", "/ptl/{ip}/{unit}", Echo("post-unit"));
  r.Handle("GET", "/static/{path...}", Echo("static"));
  r.Handle("GET", "/a/b/", Echo("slash"));
  r.Handle("GET", "/a/{x}/c", Echo("param-c"));
  r.Handle("GET", "/a/b/d", Echo("literal-d"));
  r.Handle("DELETE", "/items/{id}", Echo("del"));
  r.Handle("PUT", "/items/{id}", Echo("put"));

  const std::vector<Case> cases = {
      {"GET", "/", 200, "root", "/"},
      {"GET", "/ptl/127.0.10.1/3", 200, "unit ip=127.0.10.1 unit=3", "/ptl/{ip}/{unit}"},
      {"POST", "/ptl/127.0.10.1/3", 200, "post-unit ip=127.0.10.1 unit=3", "/ptl/{ip}/{unit}"},
      // Literal beats parameter at the same place.
      {"GET", "/ptl/127.0.10.1/status", 200, "status ip=127.0.10.1", "/ptl/{ip}/status"},
      // Parameters are percent-decoded, and an encoded slash stays inside.
      {"GET", "/ptl/a%20b/x%2Fy", 200, "unit ip=a b unit=x/y", "/ptl/{ip}/{unit}"},
      {"GET", "/static/css/site.css", 200, "static path=css/site.css", "/static/{path...}"},
      {"GET", "/static/", 200, "static path=", "/static/{path...}"},
      {"GET", "/static", 404, "404 page not found\n", ""},
      // Trailing slash is a distinct path; no redirects.
      {"GET", "/a/b/", 200, "slash", "/a/b/"},
      {"GET", "/a/b", 404, "404 page not found\n", ""},
      // Backtracking: the literal "b" branch has no "c" child, the parameter does.
      {"GET", "/a/b/c", 200, "param-c x=b", "/a/{x}/c"},
      {"GET", "/a/b/d", 200, "literal-d", "/a/b/d"},
      // An empty segment is not a parameter value.
      {"GET", "/ptl//3", 404, "", ""},
      {"GET", "/nope", 404, "404 page not found\n", ""},
      {"GET", "/ptl/127.0.10.1/3?x=1", 200, "unit ip=127.0.10.1 unit=3", "/ptl/{ip}/{unit}"},
      {"POST", "/", 405, "Method Not Allowed\n", "/"},
      {"PATCH", "/items/7", 405, "Method Not Allowed\n", "/items/{id}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request req = Make(c.method, c.target);
    Response res;
    r.Dispatch(req, res);
    EXPECT_EQ(res.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(res.body, c.body);
    }
    // Compared for every row. A 404 row expects an empty pattern because no route matched, while a
    // 405 row expects the pattern of the path that matched under another method: PATCH on
    // "/items/7" still yields "/items/{id}".
    EXPECT_EQ(req.pattern, c.pattern);
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(res.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

// The methods are registered as PUT, DELETE, GET but expected as "DELETE, GET, PUT", so Allow is
// sorted and does not follow registration order.
TEST(RouterTest, MethodNotAllowedListsAllowedMethods) {
  Router r;
  r.Handle("PUT", "/items/{id}", Echo("put"));
  r.Handle("DELETE", "/items/{id}", Echo("del"));
  r.Handle("GET", "/items/{id}", Echo("get"));
  Request req = Make("POST", "/items/1");
  Response res;
  r.Dispatch(req, res);
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.headers.Get("Allow"), "DELETE, GET, PUT");

  // A custom handler still gets the Allow header and the status.
  r.MethodNotAllowed([](Request&, Response& w) { w.body = "custom"; });
  Response res2;
  Request req2 = Make("POST", "/items/1");
  r.Dispatch(req2, res2);
  EXPECT_EQ(res2.status, 405);
  EXPECT_EQ(res2.body, "custom");
  EXPECT_EQ(res2.headers.Get("Allow"), "DELETE, GET, PUT");
}

TEST(RouterTest, CustomNotFound) {
  Router r;
  // The handler sets status and content type itself; the JSON type checked below shows that the
  // default plain-text answer does not overwrite it.
  r.NotFound([](Request& req, Response& res) { res.Set(404, "application/json", req.path); });
  Request req = Make("GET", "/x/y");
  Response res;
  r.Dispatch(req, res);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "/x/y");
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
}

TEST(RouterTest, MiddlewareOrderAndScope) {
  std::vector<std::string> log;
  Router r;
  r.Use(Tag(&log, "r1"));
  r.Use(Tag(&log, "r2"));
  // Bound by reference, because Use and Get must change the group the router dispatches through,
  // not a copy of it.
  auto& g = r.Group();
  g.Use(Tag(&log, "g1")).Use(Tag(&log, "g2"));
  g.Get("/in", [&](Request&, Response&) { log.push_back("in"); });
  r.Handle("GET", "/out", [&](Request&, Response&) { log.push_back("out"); });

  struct Step {
    std::string method, target;
    std::vector<std::string> want;
    int status;
  };
  const std::vector<Step> steps = {
      {"GET", "/in", {"r1>", "r2>", "g1>", "g2>", "in", "<g2", "<g1", "<r2", "<r1"}, 200},
      // Outside the group: router middleware only.
      {"GET", "/out", {"r1>", "r2>", "out", "<r2", "<r1"}, 200},
      // Unmatched paths pass the router middleware, never the group's.
      {"GET", "/missing", {"r1>", "r2>", "<r2", "<r1"}, 404},
      // Wrong method on a group path: the group chain runs, then 405.
      {"POST", "/in", {"r1>", "r2>", "g1>", "g2>", "<g2", "<g1", "<r2", "<r1"}, 405},
      // Wrong method outside the group: no group middleware.
      {"POST", "/out", {"r1>", "r2>", "<r2", "<r1"}, 405},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.method + " " + s.target);
    // All steps write to the same log, so it has to be emptied before each dispatch.
    log.clear();
    Request req = Make(s.method, s.target);
    Response res;
    r.Dispatch(req, res);
    EXPECT_EQ(log, s.want);
    EXPECT_EQ(res.status, s.status);
  }
}

TEST(RouterTest, GroupCorsAnswersPreflightOnlyForGroupPaths) {
  Router r;
  bool reached = false;
  auto& api = r.Group();
  api.Use(Cors());
  api.Post("/apply", [&](Request&, Response& res) {
    reached = true;
    res.status = 201;
  });
  r.Handle("GET", "/plain", Echo("plain"));

  struct Step {
    std::string method, target;
    int status;
    bool cors;
  };
  const std::vector<Step> steps = {
      {"OPTIONS", "/apply", 204, true},   // preflight answered by the middleware
      {"POST", "/apply", 201, true},      // normal request passes through
      {"GET", "/apply", 405, true},       // middleware ran, then the method check
      {"OPTIONS", "/plain", 405, false},  // outside the group: the router answers
      {"OPTIONS", "/nowhere", 404, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.method + " " + s.target);
    reached = false;
    Request req = Make(s.method, s.target);
    Response res;
    r.Dispatch(req, res);
    EXPECT_EQ(res.status, s.status);
    EXPECT_EQ(res.headers.Has("Access-Control-Allow-Origin"), s.cors);
    // The only POST step is the one on "/apply", so this also proves that the preflight and the
    // 405 never got as far as the handler.
    EXPECT_EQ(reached, s.method == "POST");
  }
}

// Middleware on the router wraps unmatched paths too. "/unknown" therefore gets 204 here, where
// the group-only setup of the previous test leaves an unmatched OPTIONS at 404.
TEST(RouterTest, RouterMiddlewareAnswersPreflightEverywhere) {
  Router r;
  r.Use(Cors());
  r.Handle("PUT", "/lighthouses/{id}/state", Echo("state"));
  r.WebSocket("/ws/status", WsHandlers{});
  for (std::string target : {"/lighthouses/1/state", "/ws/status", "/unknown"}) {
    SCOPED_TRACE(target);
    Request req = Make("OPTIONS", target);
    Response res;
    r.Dispatch(req, res);
    EXPECT_EQ(res.status, 204);
    EXPECT_EQ(res.headers.Get("Access-Control-Allow-Origin"), "*");
  }
}

// The path and method match, so the pattern is recorded, but a plain GET lacks the upgrade headers
// and ends as 400 rather than 404.
TEST(RouterTest, WebSocketRouteWithoutUpgradeIsBadRequest) {
  Router r;
  r.WebSocket("/ws", WsHandlers{});
  Request req = Make("GET", "/ws");
  Response res;
  r.Dispatch(req, res);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(req.pattern, "/ws");
}

TEST(RouterTest, RejectsBadPatterns) {
  Router r;
  // A pattern has to begin with a slash, and a "{name...}" parameter, which takes the rest of the
  // path, may only stand last.
  EXPECT_THROW(r.Handle("GET", "nope", Echo("x")), std::invalid_argument);
  EXPECT_THROW(r.Handle("GET", "/a/{rest...}/b", Echo("x")), std::invalid_argument);
  // Left outside EXPECT_THROW because the first registration must succeed; only repeating the same
  // method and pattern is refused.
  r.Handle("GET", "/dup", Echo("x"));
  EXPECT_THROW(r.Handle("GET", "/dup", Echo("y")), std::invalid_argument);
}

TEST(HttpUtilTest, Encodings) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("f"), "Zg==");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64Encode("foo"), "Zm9v");
  EXPECT_EQ(Base64Encode("admin:s3cr3t"), "YWRtaW46czNjcjN0");
  // Lengths 0 to 4 cover every padding form. The last string needs its explicit length of 3, since
  // its leading NUL would otherwise end it at once.
  for (std::string s : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                        std::string("abcd"), std::string("\0\xff\x10", 3)})
    EXPECT_EQ(Base64Decode(Base64Encode(s)), s);
  // Three kinds of bad input: a length that is not a multiple of four, padding before the end, and
  // a character outside the alphabet.
  EXPECT_FALSE(Base64Decode("Zg="));
  EXPECT_FALSE(Base64Decode("Z=g="));
  EXPECT_FALSE(Base64Decode("Zm9v!A=="));

  auto auth = ParseBasicAuth("Basic YWRtaW46czNjcjN0");
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->first, "admin");
  EXPECT_EQ(auth->second, "s3cr3t");
  // The scheme name is matched without regard to case, and the credentials split at the first
  // colon only: "u:p:q" is user "u" with password "p:q".
  EXPECT_TRUE(ParseBasicAuth("basic " + Base64Encode("u:p:q")));
  EXPECT_EQ(ParseBasicAuth("basic " + Base64Encode("u:p:q"))->second, "p:q");
  EXPECT_FALSE(ParseBasicAuth("Bearer abc"));
  EXPECT_FALSE(ParseBasicAuth("Basic " + Base64Encode("nocolon")));

  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret1"));

  // A plus sign stays literal unless the second argument asks for form decoding, as query strings
  // need and paths do not.
  EXPECT_EQ(PercentDecode("a%20b+c"), "a b+c");
  EXPECT_EQ(PercentDecode("a%20b+c", true), "a b c");
  EXPECT_FALSE(PercentDecode("%2"));
  EXPECT_FALSE(PercentDecode("%zz"));
  // Encoding works on bytes: "ü" is two bytes in UTF-8 and becomes "%C3%BC". The slash is escaped
  // as well, while "~" is unreserved and passes through.
  EXPECT_EQ(PercentEncode("a b/ü~"), "a%20b%2F%C3%BC~");

  // Order and repeated keys are kept, and "flag" gets an empty value. The empty piece between "&&"
  // disappears, and "bad=%zz" is dropped as a whole without failing the parse.
  auto q = ParseQuery("a=1&b=x%20y&a=2&flag&c=d+e&&bad=%zz");
  std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"b", "x y"}, {"a", "2"}, {"flag", ""}, {"c", "d e"}};
  EXPECT_EQ(q, want);

  Request req = Make("GET", "/x?a=1&a=2&empty=");
  EXPECT_EQ(req.Query("a"), "1");
  EXPECT_EQ(req.QueryAll("a"), (std::vector<std::string>{"1", "2"}));
  // Tells a key with an empty value from one that is absent.
  EXPECT_TRUE(req.HasQuery("empty"));
  EXPECT_FALSE(req.HasQuery("zzz"));
}

TEST(HttpUtilTest, HeadersAreCaseInsensitiveAndKeepOrder) {
  Headers h;
  h.Add("X-One", "1");
  h.Add("content-type", "a");
  h.Add("X-Two", "2");
  h.Add("Content-Type", "b");
  EXPECT_EQ(h.Get("CONTENT-TYPE"), "a");
  // Replaces the first match in place and removes the other: four entries become three, and the
  // value "c" keeps index 1, between X-One and X-Two.
  h.Set("Content-type", "c");
  ASSERT_EQ(h.All().size(), 3u);
  EXPECT_EQ(h.All()[1].second, "c");
  h.Del("x-one");
  EXPECT_FALSE(h.Has("X-One"));
  // A missing header reads as an empty string, so only Has can tell it from an empty value.
  EXPECT_EQ(h.Get("missing"), "");
}

// Every kind of route passes through the group's middleware the same way
// when dispatched without a server; an async route is waited for.
TEST(RouterTest, RouteKindsShareTheMiddleware) {
  std::vector<std::string> log;
  auto r = std::make_shared<Router>();
  auto& g = r->Group();
  g.Use(Tag(&log, "g"));
  g.Handle("GET", "/blocking/{id}", Echo("blocking"));
  g.HandleInline("GET", "/inline/{id}", Echo("inline"));
  g.HandleAsync("GET", "/async/{id}", [](Request& req, Reply reply) {
    // The timer fires after the handler has returned, so the id and the reply are copied into the
    // callback instead of reaching back into req.
    AfterFunc(std::chrono::milliseconds(1), [id = req.Param("id"), reply] {
      Response res;
      res.Set(202, "text/plain", "async id=" + id);
      reply(res);
    });
  });
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/blocking/1", 200, "blocking id=1"},
      {"/inline/2", 200, "inline id=2"},
      {"/async/3", 202, "async id=3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    log.clear();
    Request req = Make("GET", c.target);
    Response res;
    r->Dispatch(req, res);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(log, (std::vector<std::string>{"g>", "<g"}));
  }
}

// Middleware added after a request was served applies from then on.
TEST(RouterTest, MiddlewareAddedLaterApplies) {
  std::vector<std::string> log;
  Router r;
  auto& g = r.Group();
  g.GetInline("/x", Echo("x"));
  Request req = Make("GET", "/x");
  Response res;
  r.Dispatch(req, res);
  EXPECT_TRUE(log.empty());
  g.Use(Tag(&log, "late"));
  r.Dispatch(req, res);
  // The same request is dispatched twice. If the chain built for the first dispatch had been kept,
  // the log would still be empty here.
  EXPECT_EQ(log, (std::vector<std::string>{"late>", "<late"}));
}

}  // namespace
}  // namespace platform::http
