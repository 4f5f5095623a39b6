// towerd with access control on: the roles of its routes, the status feed,
// the back-off, the log; and the default board credentials, which a board
// added through the API gets only when the configuration says so.

#include <future>
#include <mutex>

#include "foundation/tests/access_cases.hpp"
#include "platform/http.hpp"
#include "tests/support/redis_server.hpp"
#include "towerd/tests/towerd_testing.hpp"

namespace {

using access_testing::Case;
using access_testing::kAdmin;
using access_testing::kOperator;
using access_testing::kPassed;
using access_testing::kViewer;
using access_testing::kWrong;
using access_testing::Running;
using platform::json::Json;

// Starts from telemetry off and access control on, then copies the top-level members of extra over
// that. A member with the same name is replaced whole, not merged.
Json Config(Json extra = Json::object()) {
  Json cfg = {{"telemetry_enabled", false}, {"access", access_testing::Member()}};
  for (auto& [k, v] : extra.items()) cfg[k] = v;
  return cfg;
}

TEST(TowerdAccess, RolesFeedBackOffAndLog) {
  testsupport::RedisServer redis;
  Running svc("towerd", Config(), redis.URL());
  // Rows with an empty third member call without a role: /health still answers 200, while
  // /demo/run wants 401. A role that is known but too low gets 403 instead, as the viewer does for
  // GET /config.
  access_testing::ExpectService(svc,
                                {
                                    {"GET", "/health", "", "", 200},
                                    {"PUT", "/lighthouses/state", kViewer, "{}", 403},
                                    {"PUT", "/lighthouses/state", kOperator, "{}", kPassed},
                                    {"POST", "/demo/run", "", "{}", 401},
                                    {"POST", "/config", kOperator, "[]", 403},
                                    {"GET", "/config", kViewer, "", 403},
                                    {"POST", "/config", kAdmin, "[]", 200},
                                    {"PUT", "/telemetry", kOperator, "{}", 403},
                                },
                                "error", "/ws/status", "/lighthouses");
}

// FakeBoard answers switch requests and keeps the Authorization header each
// one carried.
class FakeBoard {
 public:
  // Port 0 lets the system pick a free port. Listen comes before the serving thread is started, so
  // Addr() already has the real port when the constructor returns.
  FakeBoard() : ctx_(platform::Context::WithCancel(platform::Context::Background())) {
    auto r = std::make_shared<platform::http::Router>();
    r->Handle("GET", "/protect/{what}",
              [this](platform::http::Request& req, platform::http::Response& res) {
                // The handler runs on the server's side while the test thread polls Seen(), so
                // both take the mutex.
                std::lock_guard lock(mu_);
                seen_.push_back(req.headers.Has("Authorization") ? req.headers.Get("Authorization")
                                                                 : "none");
                res.Set(200, "text/plain", "OK");
              });
    r->Handle("GET", "/", [](platform::http::Request&, platform::http::Response& res) {
      res.Set(200, "text/plain", "OK");
    });
    server_ = std::make_unique<platform::http::Server>(r);
    if (auto l = server_->Listen("127.0.0.1", 0); !l) ADD_FAILURE() << l.error().Message();
    done_ = std::async(std::launch::async, [this] { return server_->Serve(ctx_); });
  }
  // Serve must have returned before the members go. They are destroyed in reverse order, seen_ and
  // mu_ first, so a handler still running at that point would use a dead mutex and vector.
  ~FakeBoard() {
    ctx_.Cancel();
    done_.wait();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(server_->Port()); }
  // Returns a copy made under the lock, so the caller can go through it while further requests are
  // being recorded.
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  platform::Context ctx_;
  std::unique_ptr<platform::http::Server> server_;
  std::future<platform::Expected<void>> done_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

TEST(TowerdAccess, NewBoardsGetDefaultCredentialsOnlyWhenConfigured) {
  testsupport::RedisServer redis;
  const std::string defaults = "Basic " + platform::http::Base64Encode("admin:gravo");
  struct Row {
    std::string name;
    Json config;
    std::string want;
  };
  // The default credentials are wanted in two cases: access control is off, or it is on and
  // relay_default_credentials_for_new is true. With access on and no such member the board must
  // see no Authorization header at all, recorded as "none".
  const std::vector<Row> rows = {
      {"access on", Config(), "none"},
      {"access on, asked for", Config({{"relay_default_credentials_for_new", true}}), defaults},
      {"access off", Json{{"telemetry_enabled", false}}, defaults},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeBoard board;
    Running svc("towerd", row.config, redis.URL());
    // The board is added by POST and is not in the starting configuration, because the rule under
    // test concerns boards added through the API.
    const Json relays =
        Json::array({{{"relay_ip", board.Addr()},
                      {"lighthouses", Json::array({{{"id", "t1"}, {"colors", {{"red", 0}}}}})}}});
    ASSERT_EQ(svc.Call("POST", "/config", kAdmin, platform::json::Dump(relays)).status, 200);
    ASSERT_EQ(svc.Call("PUT", "/lighthouses/t1/state", kOperator, R"({"on":true})").status, 200);
    // Waits for the first switch request, since front() on an empty list would be undefined.
    ASSERT_TRUE(towerd::testing::Eventually([&] { return !board.Seen().empty(); })) << svc.Output();
    EXPECT_EQ(board.Seen().front(), row.want);
    // Posting the board back with the member set changes nothing.
    Json again = relays;
    again[0]["default_credentials"] = true;
    ASSERT_EQ(svc.Call("POST", "/config", kAdmin, platform::json::Dump(again)).status, 200);
    auto cfg = platform::json::Parse(svc.Call("GET", "/config", kAdmin).body);
    ASSERT_TRUE(cfg);
    // A missing member reads as true here, so the first row passes only if GET /config states
    // false explicitly. The other two rows accept either true or no member.
    EXPECT_EQ((*cfg)[0].value("default_credentials", true), row.want == defaults) << cfg->dump();
  }
}

TEST(TowerdAccess, HelpListsTheNewTokenFlag) { access_testing::ExpectNewTokenFlag("towerd"); }

}  // namespace
