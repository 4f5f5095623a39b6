// towerd at warehouse scale: boards that never answer (beside a healthy
// switchsim) cost their own lighthouses and nothing else; a group request
// waits one apply time-out however many of them there are; removed boards
// and lighthouses leave nothing behind; threads grow with the boards and no
// faster.

#include <fmt/format.h>

#include <filesystem>
#include <future>

#include "tests/support/redis_server.hpp"
#include "towerd/tests/dead_boards.hpp"
#include "towerd/tests/towerd_testing.hpp"

namespace towerd::testing {
namespace {

using Clock = std::chrono::steady_clock;

class ScaleTest : public testsupport::RedisTest {};

std::string redis(const std::string& cmd) { return testsupport::SharedRedis().Command(cmd); }

std::string deadId(size_t i) { return fmt::format("d{:03}", i); }

// deadFirst: one lighthouse per dead board, then the healthy board's g1.
Json deadFirst(const DeadBoards& dead, const Board& good) {
  Json relays = Json::array();
  for (size_t i = 0; i < dead.Addrs().size(); ++i)
    relays.push_back(Relay(dead.Addrs()[i], Json::array({Lighthouse(deadId(i), {{"red", 0}})})));
  relays.push_back(Relay(good.Addr(), Json::array({Lighthouse("g1", {{"red", 0}, {"green", 1}})})));
  return relays;
}

size_t threadsOf(int pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// A group request with 40 dead lighthouses listed first answers after one
// apply time-out, and the healthy board is switched at once; the same with
// two group requests at the same time.
TEST_F(ScaleTest, GroupRequestsWaitOneApplyTimeout) {
  constexpr int kApplyTimeout = 3;
  constexpr auto kAnswerBound = std::chrono::seconds(kApplyTimeout + 1);
  constexpr auto kHealthyBound = std::chrono::seconds(1);
  DeadBoards dead(40);
  Board good;
  Towerd t(URL(), Config(deadFirst(dead, good),
                         {{"apply_timeout", kApplyTimeout}, {"relay_http_timeout", 2}}));
  ASSERT_TRUE(Eventually([&] { return t.Get("/relays").json().size() == 41; }));

  for (int requests : {1, 2}) {
    SCOPED_TRACE(fmt::format("{} request(s) at once", requests));
    bool on = requests == 1;
    auto start = Clock::now();
    std::vector<std::future<std::pair<Answer, Clock::duration>>> calls;
    for (int i = 0; i < requests; ++i)
      calls.push_back(std::async(std::launch::async, [&] {
        Answer a =
            on ? t.Put("/lighthouses/state", R"({"on":true})") : t.Delete("/lighthouses/state");
        return std::make_pair(a, Clock::now() - start);
      }));
    ASSERT_TRUE(Eventually([&] { return good.Output(0) == on && good.Output(1) == on; },
                           std::chrono::seconds(20)));
    auto healthy = Clock::now() - start;
    EXPECT_LE(healthy, kHealthyBound)
        << std::chrono::duration_cast<std::chrono::milliseconds>(healthy).count() << " ms";

    for (auto& c : calls) {
      auto [a, took] = c.get();
      EXPECT_LE(took, kAnswerBound)
          << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
      ASSERT_EQ(a.status, 200) << a.body;
      Json results = a.json();
      ASSERT_EQ(results.size(), 41u) << a.body;
      for (size_t i = 0; i < 40; ++i) {
        EXPECT_EQ(results[i],
                  Json({{"id", deadId(i)}, {"synced", false}, {"error", "apply timeout"}}));
      }
      EXPECT_EQ(results[40], Json({{"id", "g1"}, {"synced", true}}));
    }
  }
}

// A board and its lighthouse removed while a switch request to it is under
// way: nothing of them is written afterwards, their gauges go and the counts
// follow.
TEST_F(ScaleTest, RemovedBoardLeavesNoKeys) {
  Board slow({"-delay", "1500"});
  Board stays;
  auto relays = [&](bool with_slow) {
    Json r = Json::array({Relay(stays.Addr(), Json::array({Lighthouse("k1", {{"red", 0}})}))});
    if (with_slow) r.push_back(Relay(slow.Addr(), Json::array({Lighthouse("s1", {{"red", 0}})})));
    return r;
  };
  Towerd t(URL(), Config(relays(true), {{"apply_timeout", 6}, {"relay_http_timeout", 5}}));
  std::string metric = "relay_online{ip=\"" + slow.Addr() + "\"}";
  ASSERT_TRUE(Eventually([&] { return t.Get("/metrics").body.find(metric) != std::string::npos; }));
  ASSERT_EQ(t.Put("/lighthouses/s1/state", R"({"colors":{"red":false}})").status, 200);

  auto put = std::async(std::launch::async,
                        [&] { return t.Put("/lighthouses/s1/state", R"({"on":true})"); });
  ASSERT_TRUE(Eventually([&] {
    auto out = t.Output();
    auto first = out.find("reconciling lighthouse");
    return first != std::string::npos &&
           out.find("reconciling lighthouse", first + 1) != std::string::npos;
  }));
  Answer removed = t.Post("/config", platform::json::Dump(relays(false)));
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_TRUE(Eventually([&] {
    std::string m = t.Get("/metrics").body;
    return m.find(metric) == std::string::npos &&
           m.find("\nrelays_total 1\n") != std::string::npos &&
           m.find("\nlighthouses_total 1\n") != std::string::npos;
  })) << t.Get("/metrics").body;
  put.get();

  // Everything the removed board's job might still write is written (or
  // not) by the time the service has stopped.
  t.Proc().Signal(SIGTERM);
  ASSERT_EQ(t.Proc().Wait(std::chrono::seconds(30)), 0) << t.Output();
  for (const std::string& key :
       std::vector<std::string>{"lighthouse:s1:desired", "lighthouse:s1:applied",
                                "lighthouse:s1:history", "relay:" + slow.Addr() + ":status"})
    EXPECT_EQ(redis("EXISTS " + key), ":0") << key;
  EXPECT_EQ(redis("EXISTS relay:" + stays.Addr() + ":status"), ":1");
  EXPECT_EQ(t.Output().find("relay went offline"), std::string::npos);
}

// 200 registered boards that never answer, probed and asked to switch:
// about one thread per board, plus a constant.
TEST_F(ScaleTest, ThreadsStayWithinBoardsPlusAConstant) {
  constexpr size_t kBoards = 200;
  constexpr size_t kConstant = 48;
  DeadBoards dead(kBoards);
  Board good;
  Towerd t(URL(), Config(deadFirst(dead, good), {{"apply_timeout", 2}, {"relay_http_timeout", 1}}));
  ASSERT_TRUE(Eventually([&] { return t.Get("/relays").json().size() == kBoards + 1; }));

  auto group =
      std::async(std::launch::async, [&] { return t.Put("/lighthouses/state", R"({"on":true})"); });
  size_t most = 0;
  while (group.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
    most = std::max(most, threadsOf(t.Proc().Pid()));
  Answer a = group.get();
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json().size(), kBoards + 1);
  EXPECT_GT(most, 0u);
  EXPECT_LE(most, kBoards + 1 + kConstant);
}

}  // namespace
}  // namespace towerd::testing
