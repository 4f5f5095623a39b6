// Faults of the display path, each against the running service: removal
// that never waits for a display's job and leaves no keys, a register walk
// with an overall deadline, an information read that fails instead of
// answering an empty list, one spelling per display, gauges that leave with
// their display.

#include <gtest/gtest.h>

#include <future>

#include "paneld/tests/service.hpp"
#include "tests/support/blackhole.hpp"

namespace paneld::testing {
namespace {

using testsupport::RedisTest;

std::string stateBody(const std::string& top) {
  return R"({"on":true,"text_top":")" + top + R"(","text_middle":"MIDDLE","text_bottom":"BOTTOM"})";
}

// written tells whether the display received a write of register reg.
bool written(Sim& sim, int reg) {
  for (const auto& e : sim.GetJson("/api/log"))
    if (e["register"].get<int>() == reg) return true;
  return false;
}

class FaultsTest : public RedisTest {};

TEST_F(FaultsTest, RemovalNeverWaitsForARunningWriteAndTheWriteLeavesNoKeys) {
  // Every register takes 200 ms: a whole state takes seconds to write.
  Sim slow({"-delay", "200"});
  Service svc(URL(), {.displays = {{"127.0.0.1", slow.ModbusPort()}}, .apply_timeout = 10});
  auto put = std::async(std::launch::async, [&] {
    return svc.Do("PUT", "/displays/127.0.0.1/state", stateBody("SLOW"));
  });
  ASSERT_TRUE(WaitFor([&] { return !slow.GetJson("/api/log").empty(); }));  // the write runs

  auto del = svc.Do("DELETE", "/displays/127.0.0.1");
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_FALSE(written(slow, 60000)) << "removal waited for the write to end";
  // The list is free meanwhile: adding another display answers at once.
  EXPECT_EQ(svc.Do("POST", "/displays", R"({"ip":"127.0.0.9","port":1})").status, 201);
  EXPECT_FALSE(written(slow, 60000));

  // The write ends on its own; the removed display's job records nothing.
  ASSERT_TRUE(WaitFor([&] { return written(slow, 60000); }));
  auto keysLeft = [&] {
    return testsupport::SharedRedis().Command(
        "EXISTS display:127.0.0.1:desired display:127.0.0.1:applied display:127.0.0.1:status "
        "display:127.0.0.1:history");
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(keysLeft(), ":0");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(put.get().status, 504);
}

TEST_F(FaultsTest, ARegisterWalkOverASlowDisplayEndsAtItsDeadline) {
  Sim slow({"-delay", "200"});  // 200 registers would take 40 s
  Service svc(URL(), {.displays = {{"127.0.0.1", slow.ModbusPort()}}});
  auto r = svc.Do("GET", "/debug/displays/127.0.0.1/registers?from=0&to=199");
  ASSERT_EQ(r.status, 200) << r.body;
  Json regs = r.Parsed()["registers"];
  ASSERT_EQ(regs.size(), 200u);
  EXPECT_EQ(regs[0]["hex"], "0x0000");
  EXPECT_EQ(regs[199]["error"], "register walk: deadline exceeded");
}

TEST_F(FaultsTest, InformationFromADisplayThatNeverAnswersIsATimeoutNotAnEmptyList) {
  testsupport::Blackhole silent;  // accepts the connection, answers nothing
  Service svc(URL(), {.displays = {{"127.0.0.1", silent.Port()}}});
  auto r = svc.Do("GET", "/displays/127.0.0.1/info");
  EXPECT_EQ(r.status, 504) << r.body;
  EXPECT_TRUE(r.Parsed()["error"].get<std::string>().starts_with("failed to read display: "))
      << r.body;
}

TEST_F(FaultsTest, OneDisplayHasOneSpellingAndItsGaugesLeaveWithIt) {
  Sim sim;
  Service svc(URL(), {.displays = {{"::ffff:127.0.0.1", sim.ModbusPort()}}});
  Json list = svc.GetJson("/displays");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["ip"], "127.0.0.1");
  EXPECT_EQ(svc.Do("POST", "/displays", R"({"ip":"::ffff:127.0.0.1"})").status, 409);
  auto r = svc.Do("PUT", "/displays/::ffff:127.0.0.1/state", R"({"on":true,"text_top":"ONE"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(sim.GetJson("/api/state")["display"]["text_top"], "ONE");

  const std::string gauge = "display_online{ip=\"127.0.0.1\"}";
  ASSERT_TRUE(
      WaitFor([&] { return svc.Do("GET", "/metrics").body.find(gauge) != std::string::npos; }));
  ASSERT_EQ(svc.Do("DELETE", "/displays/::ffff:127.0.0.1").status, 200);
  ASSERT_TRUE(WaitFor([&] {
    auto m = svc.Do("GET", "/metrics").body;
    return m.find(gauge) == std::string::npos &&
           m.find("display_ping_ms{ip=\"127.0.0.1\"}") == std::string::npos &&
           m.find("\ndisplays_total 0\n") != std::string::npos;
  }));
}

}  // namespace
}  // namespace paneld::testing
