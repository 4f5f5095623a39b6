#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "foundation/access_command.hpp"
#include "foundation/access_config.hpp"
#include "foundation/access_routes.hpp"
#include "foundation/tests/log_capture.hpp"
#include "platform/json.hpp"
#include "platform/metrics.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/ws_client.hpp"

namespace fa = foundation::api;
namespace ac = foundation::access;
using platform::http::Request;
using platform::http::Response;
using platform::http::Router;
using namespace std::chrono_literals;

namespace {

// The three tokens of the tests and their configured entries.
const std::string kViewerToken(64, 'v');
const std::string kOperatorToken(64, 'o');
const std::string kAdminToken(64, 'a');

// The settings hold only SHA-256 digests; the plain tokens stay with the tests, which send them as
// bearer credentials. The entry's name is what a refusal may log, so the operator's token appears
// there as "wms".
ac::Settings ThreeTokens(bool metrics_need_token = false) {
  ac::Settings s;
  s.tokens = {{"desk", ac::Sha256(kViewerToken), ac::kViewer},
              {"wms", ac::Sha256(kOperatorToken), ac::kOperator},
              {"ops", ac::Sha256(kAdminToken), ac::kAdmin}};
  s.metrics_need_token = metrics_need_token;
  return s;
}

// A router as a service builds one: CORS-less group, one route per class
// and a WebSocket feed that greets each client.
std::shared_ptr<Router> BuildRouter(ac::Settings s, std::vector<ac::RouteRole>* table = nullptr) {
  auto router = std::make_shared<Router>();
  auto& g = router->Group();
  ac::Routes routes(*router, g, std::make_shared<ac::Guard>(std::move(s), fa::ErrorKey::kError));
  // The same handler stands behind a route of each class, so a 401 or 403 in these tests cannot be
  // the handler's own answer.
  auto ok = [](Request&, Response& res) { res.Set(200, "text/plain", "ok"); };
  routes
      .Common({.index_html = "<html></html>",
               .openapi_yaml = std::nullopt,
               .ping_json = true,
               .registry = nullptr})
      .Get("/health", ac::kOpen, ok)
      .Get("/read", ac::kViewer, ok)
      .Post("/write", ac::kOperator, ok)
      .Put("/settings", ac::kAdmin, ok);
  platform::http::WsHandlers ws;
  // The greeting lets a client prove that the session really opened on the server, beyond a
  // completed handshake.
  ws.on_open = [](const std::shared_ptr<platform::http::WsSession>& s, const Request&) {
    s->Send("hello");
  };
  routes.WebSocket("/ws/feed", ac::kViewer, std::move(ws));
  // Read after the last registration, so that the copy also holds the feed and the ticket route,
  // which no line here registers by name.
  if (table) *table = routes.Table();
  return router;
}

// Runs a server for the lifetime of the object. The serving thread holds a pointer to this object,
// so it has to stay in place until the destructor has waited for that thread.
class Served {
 public:
  explicit Served(std::shared_ptr<Router> r)
      : server_(std::move(r)),
        ctx_(platform::Context::WithCancel(platform::Context::Background())) {
    // Port 0 lets the system choose a free port. Listening comes before the thread starts, so
    // Port() is known and clients can connect as soon as the constructor returns. It throws
    // because gtest's fatal assertions cannot be used in a constructor.
    if (auto l = server_.Listen("127.0.0.1", 0); !l) throw std::runtime_error(l.error().Message());
    done_ = std::async(std::launch::async, [this] { return server_.Serve(ctx_); });
  }
  ~Served() {
    // Cancel must come first: Serve runs until its context ends, so waiting before that would hang
    // the test. If the constructor threw, this destructor does not run, so done_ is valid here.
    ctx_.Cancel();
    done_.wait();
  }
  int Port() const { return server_.Port(); }

  // An empty token leaves the Authorization header out altogether, which is the "no credentials"
  // case. A missing answer throws, so the caller can read the status without checking first.
  testsupport::RawResponse Call(const std::string& method, const std::string& path,
                                const std::string& token = "") {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
    req += "Content-Length: 0\r\nConnection: close\r\n\r\n";
    auto res = testsupport::Fetch(Port(), req);
    if (!res) throw std::runtime_error("no answer to " + method + " " + path);
    return *res;
  }

 private:
  platform::http::Server server_;
  platform::Context ctx_;
  std::future<platform::Expected<void>> done_;
};

// Reads one series from the exposition text. The key ends with the space before the value, so for
// a line ending in `{reason="unknown_token"} 20` the parse starts at 20 and stops at the line's
// end. A series not there yet counts as 0.
double Counter(const std::string& reason) {
  std::string text = platform::metrics::Registry::Default().Expose();
  std::string key = "api_auth_failures_total{reason=\"" + reason + "\"} ";
  auto at = text.find(key);
  return at == std::string::npos ? 0 : std::stod(text.substr(at + key.size()));
}

}  // namespace

// Every role against a route of every class, and the open routes.
TEST(Access, EachRoleAgainstEachRouteClass) {
  Served s(BuildRouter(ThreeTokens()));
  struct Case {
    std::string method, path, token;
    int status;
  };
  // A missing or unknown token gives 401, a known token with too low a role gives 403, and a
  // higher role passes a lower route, as admin does on /read. Four rows end in 401; keep that
  // number below FailureBook::kLimit when adding rows, since calls past it are held back.
  const std::vector<Case> cases = {
      {"GET", "/_ping", "", 200},
      {"GET", "/health", "", 200},
      {"GET", "/metrics", "", 200},
      {"GET", "/", "", 200},
      {"GET", "/read", "", 401},
      {"GET", "/read", std::string(64, 'x'), 401},
      {"GET", "/read", kViewerToken, 200},
      {"POST", "/write", kViewerToken, 403},
      {"POST", "/write", kOperatorToken, 200},
      {"PUT", "/settings", kOperatorToken, 403},
      {"PUT", "/settings", kAdminToken, 200},
      {"GET", "/read", kAdminToken, 200},
      {"POST", "/write", "", 401},
      {"PUT", "/settings", "", 401},
  };
  for (const auto& c : cases) {
    // One letter is enough to tell the tokens apart. For an empty token substr(0, 1) is valid and
    // gives an empty string.
    SCOPED_TRACE(c.method + " " + c.path + " token " + c.token.substr(0, 1));
    auto res = s.Call(c.method, c.path, c.token);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status == 401) {
      // HTTP requires a 401 to name the scheme to use. The "error" member in the body follows from
      // the ErrorKey that BuildRouter gives the guard.
      EXPECT_EQ(res.Header("www-authenticate"), "Bearer");
      EXPECT_NE(res.body.find("\"error\""), std::string::npos) << res.body;
    }
    if (c.status == 403) {
      EXPECT_NE(res.body.find("role"), std::string::npos) << res.body;
    }
  }
}

// Without tokens nothing changes: every route answers without credentials.
TEST(Access, OffLeavesEveryRouteOpen) {
  // Default settings hold no tokens, and that alone turns the checks off, even for the admin route
  // and the feed.
  Served s(BuildRouter({}));
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/read"}, {"POST", "/write"}, {"PUT", "/settings"}, {"GET", "/metrics"}})
    EXPECT_EQ(s.Call(method, path).status, 200) << path;
  testsupport::WsClient ws;
  ASSERT_TRUE(ws.Connect(s.Port(), "/ws/feed")) << ws.LastError();
  EXPECT_EQ(ws.Receive(), "hello");
}

// The flag raises /metrics from open to a route that a viewer's token opens, while /_ping stays
// open.
TEST(Access, MetricsNeedATokenWhenAskedTo) {
  Served s(BuildRouter(ThreeTokens(true)));
  EXPECT_EQ(s.Call("GET", "/metrics").status, 401);
  EXPECT_EQ(s.Call("GET", "/metrics", kViewerToken).status, 200);
  EXPECT_EQ(s.Call("GET", "/_ping").status, 200);
}

// The WebSocket takes a token in its handshake headers or a single-use
// ticket in its query, and nothing else.
TEST(Access, WebSocketNeedsATokenOrATicket) {
  Served s(BuildRouter(ThreeTokens()));
  {
    testsupport::WsClient ws;
    // The refusal comes as a plain HTTP answer before the upgrade, so Connect fails and the status
    // is read from UpgradeStatus.
    EXPECT_FALSE(ws.Connect(s.Port(), "/ws/feed"));
    EXPECT_EQ(ws.UpgradeStatus(), 401);
  }
  {
    testsupport::WsClient ws;
    // This ticket has the length of a real one, 64 characters, but was never issued.
    EXPECT_FALSE(ws.Connect(s.Port(), "/ws/feed?ticket=" + std::string(64, 'f')));
    EXPECT_EQ(ws.UpgradeStatus(), 401);
  }
  {
    testsupport::WsClient ws;
    testsupport::WsClient::Options o;
    o.headers["Authorization"] = "Bearer " + kViewerToken;
    ASSERT_TRUE(ws.Connect(s.Port(), "/ws/feed", o)) << ws.LastError();
    EXPECT_EQ(ws.Receive(), "hello");
  }
  // Getting a ticket itself takes a token. The detour exists for browsers, whose WebSocket API
  // cannot set an Authorization header on the handshake.
  EXPECT_EQ(s.Call("POST", "/ws/ticket").status, 401);
  auto issued = s.Call("POST", "/ws/ticket", kViewerToken);
  ASSERT_EQ(issued.status, 200) << issued.body;
  auto doc = platform::json::Parse(issued.body);
  ASSERT_TRUE(doc);
  std::string ticket = (*doc)["ticket"].get<std::string>();
  EXPECT_EQ(ticket.size(), 64u);
  {
    testsupport::WsClient ws;
    ASSERT_TRUE(ws.Connect(s.Port(), "/ws/feed?ticket=" + ticket)) << ws.LastError();
    EXPECT_EQ(ws.Receive(), "hello");
  }
  {
    // The first socket is already gone at this point, so the refusal is due to the spent ticket
    // and not to a session still open.
    testsupport::WsClient again;
    EXPECT_FALSE(again.Connect(s.Port(), "/ws/feed?ticket=" + ticket));
    EXPECT_EQ(again.UpgradeStatus(), 401);
  }
}

// A token used in a request shows up nowhere in the log; a refusal names
// the caller's address and the route.
TEST(Access, TokenNeverLoggedRefusalsCarryTheAddress) {
  // Declared before the server so that it is destroyed after it, and lines logged while the server
  // stops are still captured.
  foundation_test::LogCapture log;
  Served s(BuildRouter(ThreeTokens()));
  EXPECT_EQ(s.Call("PUT", "/settings", kOperatorToken).status, 403);
  EXPECT_EQ(s.Call("GET", "/read", kViewerToken).status, 200);
  const std::string wrong(64, 'w');
  EXPECT_EQ(s.Call("GET", "/read", wrong).status, 401);
  const std::string text = log.Text();
  for (const auto& t : {kOperatorToken, kViewerToken, wrong})
    EXPECT_EQ(text.find(t), std::string::npos) << text;
  // The 403 and the 401 give one line each; the accepted viewer request adds none.
  EXPECT_EQ(log.Count("msg=\"access denied\""), 2u) << text;
  // The space at the end closes the match, so an address followed by a port would not pass.
  EXPECT_NE(text.find("remote=127.0.0.1 "), std::string::npos) << text;
  EXPECT_NE(text.find("token=wms"), std::string::npos) << text;
}

// After 20 failures in a minute from one address each further attempt
// waits its turn, a second after the previous one's, before it is checked;
// the refused attempts are counted.
TEST(Access, RepeatedFailuresAreHeldBack) {
  Served s(BuildRouter(ThreeTokens()));
  // Other tests in this process may already have raised this counter, so only the difference is
  // compared.
  const double before = Counter("unknown_token");
  const std::string wrong(64, 'w');
  for (size_t i = 0; i < ac::FailureBook::kLimit; ++i)
    ASSERT_EQ(s.Call("GET", "/read", wrong).status, 401);
  EXPECT_EQ(Counter("unknown_token") - before, double(ac::FailureBook::kLimit));
  // Even a correct token has to wait its turn once the address is held back, and then it is
  // accepted.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(s.Call("GET", "/read", kViewerToken).status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, ac::FailureBook::kDelay);
  // Routes answered on the I/O thread never park it: a held-back caller is
  // told to come back later, and so is one whose queue of turns is long.
  auto throttled = s.Call("GET", "/ws/feed", kViewerToken);
  EXPECT_EQ(throttled.status, 429);
  EXPECT_EQ(throttled.Header("retry-after"), "1");
  // Another address is not held back.
  // (Every test connection comes from 127.0.0.1; the book is per address.)
  ac::FailureBook book;
  // One fixed time is passed to every call, so the turns can be checked exactly without sleeping:
  // the first held-back attempt waits kDelay, the second 2 * kDelay. With false as the last
  // argument the caller cannot wait and gets nullopt instead of a delay.
  auto now = ac::FailureBook::Clock::now();
  for (size_t i = 0; i < ac::FailureBook::kLimit; ++i) book.Fail("127.0.0.21", now);
  EXPECT_EQ(book.Admit("127.0.0.22", now, true), ac::FailureBook::Clock::duration::zero());
  EXPECT_EQ(book.Admit("127.0.0.21", now, true), ac::FailureBook::kDelay);
  EXPECT_EQ(book.Admit("127.0.0.21", now, true), 2 * ac::FailureBook::kDelay);
  EXPECT_EQ(book.Admit("127.0.0.21", now, false), std::nullopt);
  // A minute later the failures have aged out.
  EXPECT_EQ(book.Admit("127.0.0.21", now + ac::FailureBook::kWindow + 10s, true),
            ac::FailureBook::Clock::duration::zero());
}

TEST(Access, EveryRouteHasItsRoleInTheTable) {
  std::vector<ac::RouteRole> table;
  auto router = BuildRouter(ThreeTokens(), &table);
  // An absent route yields "missing", which no expectation uses, so it cannot be mistaken for an
  // open one. The feed is listed under the method name "WS", not GET.
  auto role = [&](const std::string& method, const std::string& pattern) {
    for (const auto& r : table)
      if (r.method == method && r.pattern == pattern) return std::string(ac::RoleName(r.role));
    return std::string("missing");
  };
  EXPECT_EQ(role("GET", "/_ping"), "open");
  EXPECT_EQ(role("GET", "/metrics"), "open");
  EXPECT_EQ(role("GET", "/read"), "viewer");
  EXPECT_EQ(role("POST", "/write"), "operator");
  EXPECT_EQ(role("PUT", "/settings"), "admin");
  EXPECT_EQ(role("WS", "/ws/feed"), "viewer");
  EXPECT_EQ(role("POST", "/ws/ticket"), "viewer");
}

TEST(AccessConfig, DecodesTheMemberAndRefusesBadEntries) {
  const std::string digest = ac::Hex(ac::Sha256("secret"));
  auto good = platform::json::Parse(R"({"tokens":[{"name":"wms","sha256":")" + digest +
                                    R"(","role":"operator"}],"metrics_need_token":true})");
  ASSERT_TRUE(good);
  auto s = ac::DecodeSettings(*good);
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_EQ(s->tokens.size(), 1u);
  EXPECT_EQ(s->tokens[0].role, ac::kOperator);
  EXPECT_TRUE(s->metrics_need_token);
  // Both sides go through the same Dump, so the round trip compares content and not the spacing of
  // the literal above.
  EXPECT_EQ(platform::json::Dump(ac::ToJson(*s)), platform::json::Dump(*good));

  struct Bad {
    std::string doc, error;
  };
  // The expected text names the entry by its index from 0. In the duplicate case the first entry
  // is valid, so the error falls on tokens[1].
  const std::vector<Bad> bad = {
      {R"({"tokens":[{"name":"a","sha256":"abc","role":"viewer"}]})",
       "tokens[0]: sha256: expected 64 hex digits"},
      {R"({"tokens":[{"name":"a","sha256":")" + digest + R"(","role":"root"}]})",
       "tokens[0]: role: unknown role \"root\""},
      {R"({"tokens":[{"sha256":")" + digest + R"(","role":"admin"}]})", "tokens[0]: name: missing"},
      {R"({"tokens":[{"name":"a","sha256":")" + digest +
           R"(","role":"admin"},{"name":"a","sha256":")" + digest + R"(","role":"admin"}]})",
       "tokens[1]: name \"a\" used twice"},
      {R"({"tokens":{}})", "tokens: expected array"},
  };
  for (const auto& b : bad) {
    // The parse result is used unchecked, so each document must be valid JSON and fail only in
    // DecodeSettings.
    auto d = ac::DecodeSettings(*platform::json::Parse(b.doc));
    ASSERT_FALSE(d) << b.doc;
    EXPECT_EQ(d.error().Message(), b.error);
  }
}

TEST(AccessConfig, NewTokenRefusesBadArguments) {
  // The arguments are taken by value, which gives the command writable strings that live through
  // the call. argv has no null pointer at its end, so only argc bounds it.
  auto run = [](std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return ac::NewTokenCommand(int(argv.size()), argv.data());
  };
  // nullopt means the arguments do not ask for this command; 2 is the exit code for a missing
  // role, an unknown role or an empty name.
  EXPECT_EQ(run({"svc", "-port", "1"}), std::nullopt);
  EXPECT_EQ(run({"svc", "-new-token", "wms"}), 2);
  EXPECT_EQ(run({"svc", "-new-token", "wms", "root"}), 2);
  EXPECT_EQ(run({"svc", "-new-token", "", "viewer"}), 2);
}
