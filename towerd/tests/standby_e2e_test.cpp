// Two towerd processes sharing one Redis and one lease key, and one relay
// board: exactly one switches the board, the other answers reads and
// refuses writes naming the active one; a killed or frozen active instance
// is replaced, and a frozen one that wakes up never switches again.

#include <set>

#include "tests/support/redis_server.hpp"
#include "tests/support/socket_owners.hpp"
#include "towerd/tests/towerd_testing.hpp"

namespace towerd::testing {
namespace {

using Wall = testsupport::PeerWatch::Wall;

constexpr int kTtlMs = 1500;

// Pair: one board with two towers, of six colours and of two, instance "a"
// started first (so it takes the lease) and instance "b" standing by; a
// watch tells their connections to the board apart.
class Pair {
 public:
  Pair(const std::string& redis_url, std::vector<std::string> board_flags, Json settings)
      : board(std::move(board_flags)) {
    settings["instance_lease"] = {{"key", "towerd:instance"}, {"ttl_ms", kTtlMs}};
    // One job switches all six colours of t1, one request each.
    const Json colors0 = {{"red", 0},  {"green", 1}, {"yellow", 2},
                          {"blue", 3}, {"white", 4}, {"buzzer", 5}};
    const Json colors1 = {{"red", 6}, {"green", 7}};
    const std::string cfg = Config(
        Json::array({Relay(board.Addr(),
                           Json::array({Lighthouse("t1", colors0), Lighthouse("t2", colors1)}))}),
        settings);
    a.emplace(redis_url, cfg);
    if (!Eventually([&] { return Role(*a) == "active"; }))
      throw std::runtime_error("a never became active:\n" + a->Output());
    b.emplace(redis_url, cfg);
    if (!Eventually([&] { return Role(*b) == "standby"; }))
      throw std::runtime_error("b never stood by:\n" + b->Output());
    peers = std::make_unique<testsupport::PeerWatch>(
        std::map<std::string, pid_t>{{"a", a->Proc().Pid()}, {"b", b->Proc().Pid()}}, board.Port());
  }

  // Role: "instance" of the /health answer; "" from a process that does not
  // answer within a second (frozen, killed).
  static std::string Role(const Towerd& t) {
    platform::http::ClientRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(t.Port()) + "/health";
    req.timeout = std::chrono::seconds(1);
    auto r = platform::http::Do(platform::Context::Background(), req);
    if (!r || r->status != 200) return "";
    return platform::json::Parse(r->body).value_or(Json::object()).value("instance", "");
  }

  // Writers names the instances that wrote to the device at or after
  // `since`; FirstWrite is when `who` first did.
  std::set<std::string> Writers(Wall::time_point since = {}) {
    return peers->Writers(board.Log(), since);
  }
  std::optional<Wall::time_point> FirstWrite(const std::string& who, Wall::time_point since) {
    return peers->FirstWrite(board.Log(), who, since);
  }

  // Outputs: which of the eight outputs are on, as a string of 0 and 1.
  std::string Outputs() const {
    Json s = board.State()["outputs"];
    std::string out;
    for (int n = 0; n < 8; ++n) out += s[std::to_string(n)] == true ? '1' : '0';
    return out;
  }

  Board board;
  std::optional<Towerd> a, b;
  std::unique_ptr<testsupport::PeerWatch> peers;
};

class StandbyTest : public testsupport::RedisTest {};

TEST_F(StandbyTest, OneInstanceSwitchesTheBoardAndTheOtherNamesIt) {
  Pair p(URL(), {}, Json::object());
  Answer on = p.a->Put("/lighthouses/t1/state", R"({"on":true})");
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(p.Outputs(), "11111100");
  const std::string a_addr = "127.0.0.1:" + std::to_string(p.a->Port());

  struct Write {
    const char* method;
    const char* path;
    const char* body;
  };
  for (const Write& w :
       {Write{"PUT", "/lighthouses/t2/state", R"({"on":true})"},
        Write{"DELETE", "/lighthouses/t1/state", ""},
        Write{"PUT", "/lighthouses/state", R"({"on":true})"},
        Write{"DELETE", "/lighthouses/state", ""},
        Write{"POST", "/demo/run", R"({"program":"blink"})"}, Write{"POST", "/config", "{}"},
        Write{"PUT", "/telemetry", R"({"enabled":true})"}}) {
    SCOPED_TRACE(std::string(w.method) + " " + w.path);
    Answer r = Call(p.b->Port(), w.method, w.path, w.body);
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.headers.Get("Retry-After"), "2");
    EXPECT_EQ(r.headers.Get("Active-Instance"), a_addr);
    EXPECT_NE(r.body.find("standing by: the active instance is at " + a_addr), std::string::npos)
        << r.body;
  }
  EXPECT_EQ(p.Outputs(), "11111100");

  Answer one = p.b->Get("/lighthouses/t1");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.json()["synced"], true) << one.body;
  EXPECT_EQ(p.b->Get("/lighthouses").status, 200);
  EXPECT_EQ(p.b->Get("/relays").status, 200);

  Json ha = p.a->Get("/health").json(), hb = p.b->Get("/health").json();
  EXPECT_EQ(ha["instance"], "active");
  EXPECT_FALSE(ha.contains("active_instance")) << ha;
  EXPECT_EQ(hb["instance"], "standby");
  EXPECT_EQ(hb["active_instance"], a_addr);
  EXPECT_EQ(p.Writers(), std::set<std::string>{"a"});
}

TEST_F(StandbyTest, KilledActiveInstanceIsReplacedWithinTheLease) {
  Pair p(URL(), {}, Json::object());
  ASSERT_EQ(p.a->Put("/lighthouses/t1/state", R"({"on":true})").status, 200);

  testsupport::HandOver h;
  p.a->Proc().Signal(SIGKILL);
  ASSERT_TRUE(Eventually([&] { return Pair::Role(*p.b) == "active"; })) << p.b->Output();
  h.Active();
  Answer put = p.b->Put("/lighthouses/t2/state", R"({"on":true})");
  ASSERT_EQ(put.status, 200) << put.body;
  h.Applied();
  EXPECT_EQ(p.Outputs(), "11111111");
  EXPECT_EQ(p.Writers(h.Start()), std::set<std::string>{"b"});
  h.Report("towerd", "SIGKILL", kTtlMs, p.FirstWrite("b", h.Start()));
}

// A frozen active instance (SIGSTOP) loses the lease on its own clock; once
// thawed it switches nothing more, whether it was frozen while idle or in
// the middle of switching the six outputs of a tower on a slow board, one
// request at a time.
TEST_F(StandbyTest, FrozenActiveInstanceNeverSwitchesAgainAfterTakeover) {
  struct Case {
    const char* name;
    std::vector<std::string> board_flags;
    bool mid_write;
  };
  for (const Case& c : {Case{"idle", {}, false}, Case{"mid-write", {"-delay", "200"}, true}}) {
    SCOPED_TRACE(c.name);
    testsupport::SharedRedis().FlushAll();
    // The relay time-out outlasts the freeze, so the thawed instance finds
    // the answer it was waiting for rather than a time-out.
    Pair p(URL(), c.board_flags, {{"relay_http_timeout", 30}, {"apply_timeout", 30}});

    std::thread writer;
    if (c.mid_write) {
      const size_t before = p.board.Log().size();
      writer = std::thread([&] { (void)p.a->Put("/lighthouses/t1/state", R"({"on":true})"); });
      ASSERT_TRUE(Eventually([&] { return p.board.Log().size() >= before + 2; }));
    }
    testsupport::HandOver h;
    p.a->Proc().Signal(SIGSTOP);
    ASSERT_TRUE(Eventually([&] { return Pair::Role(*p.b) == "active"; })) << p.b->Output();
    h.Active();
    const auto took_over = Wall::now();
    Answer off = p.b->Delete("/lighthouses/state");
    ASSERT_EQ(off.status, 200) << off.body;
    h.Applied();
    ASSERT_EQ(p.Outputs(), "00000000");
    h.Report("towerd", std::string("SIGSTOP, ") + c.name, kTtlMs, p.FirstWrite("b", h.Start()));

    p.a->Proc().Signal(SIGCONT);
    ASSERT_TRUE(Eventually([&] { return Pair::Role(*p.a) == "standby"; })) << p.a->Output();
    if (writer.joinable()) writer.join();
    ASSERT_TRUE(Eventually(
        [&] { return p.a->Output().find("instance standing by") != std::string::npos; }));
    Answer on = p.b->Put("/lighthouses/t2/state", R"({"colors":{"green":true}})");
    ASSERT_EQ(on.status, 200) << on.body;
    EXPECT_EQ(p.Outputs(), "00000001");
    EXPECT_EQ(p.Writers(took_over), std::set<std::string>{"b"});
    Json ha = p.a->Get("/health").json();
    EXPECT_EQ(ha["instance"], "standby");
    EXPECT_EQ(ha["active_instance"], "127.0.0.1:" + std::to_string(p.b->Port()));
  }
}

// A demo belongs to the instance that runs it: frozen, replaced and thawed,
// the old instance ends its run and stores nothing more, neither a step nor
// the final switching off, so the state set through the new active one
// stays.
TEST_F(StandbyTest, DemoOfAReplacedInstanceEndsWithoutStoringAnything) {
  Pair p(URL(), {}, Json::object());
  Answer run = p.a->Post("/demo/run", R"({"program":"running_light"})");
  ASSERT_EQ(run.status, 201) << run.body;
  ASSERT_TRUE(Eventually([&] { return !p.board.Log().empty(); }));
  p.a->Proc().Signal(SIGSTOP);
  ASSERT_TRUE(Eventually([&] { return Pair::Role(*p.b) == "active"; })) << p.b->Output();
  Answer on = p.b->Put("/lighthouses/t2/state", R"({"colors":{"green":true}})");
  ASSERT_EQ(on.status, 200) << on.body;
  const Json t1 = p.b->Get("/lighthouses/t1").json()["desired"];
  const Json t2 = p.b->Get("/lighthouses/t2").json()["desired"];

  p.a->Proc().Signal(SIGCONT);
  ASSERT_TRUE(Eventually([&] { return p.a->Output().find("demo stopped") != std::string::npos; }))
      << p.a->Output();
  EXPECT_EQ(p.b->Get("/lighthouses/t1").json()["desired"], t1);
  EXPECT_EQ(p.b->Get("/lighthouses/t2").json()["desired"], t2);
}

}  // namespace
}  // namespace towerd::testing
