// Two paneld processes sharing one Redis and one lease key, and one display:
// exactly one drives the display, the other answers reads and refuses
// writes naming the active one; a killed or frozen active instance is
// replaced, and a frozen one that wakes up never writes to the display again.

#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <set>
#include <thread>

#include "foundation/instance.hpp"
#include "paneld/tests/service.hpp"
#include "tests/support/socket_owners.hpp"

namespace paneld::testing {
namespace {

using Wall = testsupport::PeerWatch::Wall;
using testsupport::RedisTest;

constexpr int kTtlMs = 1500;
const std::string kDisplay = "/displays/127.0.0.1";

std::string stateBody(const std::string& top) {
  return R"({"on":true,"text_top":")" + top + R"(","color":"green","brightness":7})";
}

// Pair: one display, instance "a" started first (so it takes the lease) and
// instance "b" standing by; a watch tells their Modbus connections apart.
class Pair {
 public:
  explicit Pair(const std::string& redis_url, std::vector<std::string> sim_flags = {})
      : sim(std::move(sim_flags)) {
    Settings s{.displays = {{"127.0.0.1", sim.ModbusPort()}},
               .reconcile_interval = 1,
               .instance_lease = Json{{"key", "paneld:instance"}, {"ttl_ms", kTtlMs}}};
    a.emplace(redis_url, s);
    if (!WaitFor([&] { return Role(*a) == "active"; }))
      throw std::runtime_error("a never became active:\n" + a->Proc().Output());
    b.emplace(redis_url, s);
    if (!WaitFor([&] { return Role(*b) == "standby"; }))
      throw std::runtime_error("b never stood by:\n" + b->Proc().Output());
    peers = std::make_unique<testsupport::PeerWatch>(
        std::map<std::string, pid_t>{{"a", a->Proc().Pid()}, {"b", b->Proc().Pid()}},
        sim.ModbusPort());
  }

  // Role: "instance" of the /health answer; "" from a process that does not
  // answer (frozen, killed).
  static std::string Role(Service& s) {
    try {
      Json h = s.Do("GET", "/health").Parsed();
      return h.is_object() ? h.value("instance", "") : "";
    } catch (const std::exception&) {
      return "";  // not answering (frozen, killed)
    }
  }

  // Writers names the instances that wrote to the device at or after
  // `since`; FirstWrite is when `who` first did.
  std::set<std::string> Writers(Wall::time_point since = {}) {
    return peers->Writers(sim.GetJson("/api/log"), since);
  }
  std::optional<Wall::time_point> FirstWrite(const std::string& who, Wall::time_point since) {
    return peers->FirstWrite(sim.GetJson("/api/log"), who, since);
  }

  std::string Shown() { return sim.GetJson("/api/state")["display"]["text_top"]; }

  Sim sim;
  std::optional<Service> a, b;
  std::unique_ptr<testsupport::PeerWatch> peers;
};

class StandbyTest : public RedisTest {};

TEST_F(StandbyTest, OneInstanceDrivesTheDisplayAndTheOtherNamesIt) {
  Pair p(URL());
  for (const char* top : {"ONE", "TWO"}) {
    auto put = p.a->Do("PUT", kDisplay + "/state", stateBody(top));
    ASSERT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(p.Shown(), top);
  }

  // Every route that changes something is refused with the active one's
  // address; the refusal comes before the body is looked at.
  struct Write {
    const char* method;
    std::string path;
    std::string body;
  };
  for (const Write& w :
       {Write{"PUT", kDisplay + "/state", stateBody("B")}, Write{"DELETE", kDisplay + "/state", ""},
        Write{"PUT", "/displays/state", stateBody("B")}, Write{"DELETE", "/displays/state", ""},
        Write{"POST", "/demo/run", R"({"program":"countdown"})"},
        Write{"POST", "/displays", R"({"ip":"127.0.0.9","port":502})"},
        Write{"DELETE", kDisplay, ""}}) {
    SCOPED_TRACE(std::string(w.method) + " " + w.path);
    auto r = p.b->Do(w.method, w.path, w.body);
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.headers.Get("Retry-After"), "2");
    EXPECT_EQ(r.headers.Get("Active-Instance"), p.a->Address());
    EXPECT_NE(r.body.find("standing by: the active instance is at " + p.a->Address()),
              std::string::npos)
        << r.body;
  }

  // Reads come from Redis, what the active one stored.
  auto list = p.b->Do("GET", "/displays");
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.Parsed().size(), 1u);
  EXPECT_EQ(list.Parsed()[0]["desired"]["text_top"], "TWO");
  EXPECT_EQ(list.Parsed()[0]["applied"]["text_top"], "TWO");
  auto history = p.b->Do("GET", kDisplay + "/history");
  ASSERT_EQ(history.status, 200) << history.body;
  EXPECT_EQ(history.Parsed().size(), 2u) << history.body;
  EXPECT_EQ(p.b->Do("GET", "/dashboard").status, 200);
  // A read from the display itself is the active one's to make.
  auto info = p.b->Do("GET", kDisplay + "/info");
  EXPECT_EQ(info.status, 502);
  EXPECT_NE(info.body.find(std::string(foundation::kStandingBy)), std::string::npos) << info.body;

  Json ha = p.a->GetJson("/health"), hb = p.b->GetJson("/health");
  EXPECT_EQ(ha["instance"], "active");
  EXPECT_FALSE(ha.contains("active_instance")) << ha;
  EXPECT_EQ(hb["instance"], "standby");
  EXPECT_EQ(hb["active_instance"], p.a->Address());

  // The standby's loops are idle, so every write the display got came over
  // the active one's connection.
  EXPECT_EQ(p.Writers(), std::set<std::string>{"a"});
}

TEST_F(StandbyTest, KilledActiveInstanceIsReplacedWithinTheLease) {
  Pair p(URL());
  ASSERT_EQ(p.a->Do("PUT", kDisplay + "/state", stateBody("ONE")).status, 200);

  testsupport::HandOver h;
  p.a->Proc().Signal(SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return Pair::Role(*p.b) == "active"; }, std::chrono::seconds(30)))
      << p.b->Proc().Output();
  h.Active();
  auto put = p.b->Do("PUT", kDisplay + "/state", stateBody("TWO"));
  ASSERT_EQ(put.status, 200) << put.body;
  h.Applied();
  EXPECT_EQ(p.Shown(), "TWO");
  EXPECT_EQ(p.Writers(h.Start()), std::set<std::string>{"b"});
  h.Report("paneld", "SIGKILL", kTtlMs, p.FirstWrite("b", h.Start()));
}

// A frozen active instance (SIGSTOP) loses the lease on its own clock; once
// thawed it finds another instance active and writes nothing more, whether
// it was frozen while idle or in the middle of writing a state, register by
// register, to a slow display.
TEST_F(StandbyTest, FrozenActiveInstanceNeverWritesAgainAfterTakeover) {
  struct Case {
    const char* name;
    std::vector<std::string> sim_flags;
    bool mid_write;
  };
  for (const Case& c : {Case{"idle", {}, false}, Case{"mid-write", {"-delay", "60"}, true}}) {
    SCOPED_TRACE(c.name);
    testsupport::SharedRedis().FlushAll();
    Pair p(URL(), c.sim_flags);
    ASSERT_EQ(p.a->Do("PUT", kDisplay + "/state", stateBody("ZERO")).status, 200);

    std::thread writer;
    if (c.mid_write) {
      // A state of 25 register writes at 60 ms each: frozen after a few.
      const size_t before = p.sim.GetJson("/api/log").size();
      writer = std::thread([&] { (void)p.a->Do("PUT", kDisplay + "/state", stateBody("ONE")); });
      ASSERT_TRUE(WaitFor([&] { return p.sim.GetJson("/api/log").size() >= before + 3; }));
    }
    testsupport::HandOver h;
    p.a->Proc().Signal(SIGSTOP);
    ASSERT_TRUE(WaitFor([&] { return Pair::Role(*p.b) == "active"; }, std::chrono::seconds(30)))
        << p.b->Proc().Output();
    h.Active();
    const auto took_over = Wall::now();
    auto put = p.b->Do("PUT", kDisplay + "/state", stateBody("TWO"));
    ASSERT_EQ(put.status, 200) << put.body;
    h.Applied();
    ASSERT_EQ(p.Shown(), "TWO");
    h.Report("paneld", std::string("SIGSTOP, ") + c.name, kTtlMs, p.FirstWrite("b", h.Start()));

    p.a->Proc().Signal(SIGCONT);
    ASSERT_TRUE(WaitFor([&] { return Pair::Role(*p.a) == "standby"; })) << p.a->Proc().Output();
    if (writer.joinable()) writer.join();
    // The thawed instance has heard of the loss; one more state goes through
    // the new active one, which every reconciler still running would hear too.
    ASSERT_TRUE(WaitFor(
        [&] { return p.a->Proc().Output().find("instance standing by") != std::string::npos; }));
    put = p.b->Do("PUT", kDisplay + "/state", stateBody("THREE"));
    ASSERT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(p.Shown(), "THREE");
    EXPECT_EQ(p.Writers(took_over), std::set<std::string>{"b"});
    Json ha = p.a->GetJson("/health");
    EXPECT_EQ(ha["instance"], "standby");
    EXPECT_EQ(ha["active_instance"], p.b->Address());
    EXPECT_EQ(p.a->Do("PUT", kDisplay + "/state", stateBody("A")).status, 503);
  }
}

// A demo belongs to the instance that runs it: frozen, replaced and thawed,
// the old instance ends its run and stores nothing more, neither a step nor
// the final switching off, so the state set through the new active one
// stays.
TEST_F(StandbyTest, DemoOfAReplacedInstanceEndsWithoutStoringAnything) {
  Pair p(URL());
  auto run = p.a->Do("POST", "/demo/run", R"({"program":"countdown"})");
  ASSERT_EQ(run.status, 201) << run.body;
  ASSERT_TRUE(WaitFor([&] { return p.sim.GetJson("/api/state")["display"]["text_middle"] != ""; }));
  p.a->Proc().Signal(SIGSTOP);
  ASSERT_TRUE(WaitFor([&] { return Pair::Role(*p.b) == "active"; }, std::chrono::seconds(30)))
      << p.b->Proc().Output();
  auto put = p.b->Do("PUT", kDisplay + "/state", stateBody("TWO"));
  ASSERT_EQ(put.status, 200) << put.body;
  const Json desired = p.b->GetJson("/displays")[0]["desired"];

  p.a->Proc().Signal(SIGCONT);
  ASSERT_TRUE(WaitFor([&] {
    return p.a->Proc().Output().find("demo stopped") != std::string::npos;
  })) << p.a->Proc().Output();
  EXPECT_EQ(p.b->GetJson("/displays")[0]["desired"], desired);
  EXPECT_EQ(p.Shown(), "TWO");
}

// /health names the instance's role in every answer, the unhealthy ones too
// (here: no display configured), which a load balancer also reads.
TEST_F(StandbyTest, HealthNamesTheRoleAlsoWhenUnhealthy) {
  Service a(URL(), {.displays = {},
                    .instance_lease = Json{{"key", "paneld:instance"}, {"ttl_ms", kTtlMs}}});
  ASSERT_TRUE(WaitFor([&] { return Pair::Role(a) == "active"; }, std::chrono::seconds(20)))
      << a.Do("GET", "/health").body;
  auto h = a.Do("GET", "/health");
  EXPECT_EQ(h.status, 503);
  EXPECT_EQ(h.Parsed()["status"], "unhealthy");
}

}  // namespace
}  // namespace paneld::testing
