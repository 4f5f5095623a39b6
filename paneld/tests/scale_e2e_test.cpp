// paneld at warehouse scale: dozens to hundreds of displays that never
// answer (a loopback listener with a full accept queue at each address)
// beside healthy panelsims. A dead display costs its own worker and nothing
// else: group requests answer within the apply time-out, healthy displays
// are written at once, and the threads stay within the display count plus a
// constant.

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "paneld/tests/service.hpp"
#include "tests/support/full_backlog.hpp"

namespace paneld::testing {
namespace {

using Clock = std::chrono::steady_clock;
using testsupport::FullBacklog;
using testsupport::RedisTest;

// Dead: n addresses 127.<subnet>.x.y on one port, each a listener nobody
// accepts from.
struct Dead {
  Dead(int subnet, int n) : port(testsupport::FreePort()) {
    for (int i = 0; i < n; ++i)
      at.push_back(std::make_unique<FullBacklog>("127." + std::to_string(subnet) + "." +
                                                     std::to_string(i / 250) + "." +
                                                     std::to_string(i % 250 + 1),
                                                 port));
  }
  int port;
  std::vector<std::unique_ptr<FullBacklog>> at;
};

std::string stateBody(const std::string& top) { return R"({"on":true,"text_top":")" + top + "\"}"; }

size_t threadsOf(int pid) {
  size_t n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class ScaleTest : public RedisTest {
 protected:
  static constexpr int kApplyTimeout = 3;
  // The answer may come this much after the apply time-out on a loaded
  // machine (it takes a few milliseconds on an idle one); a fan-out that
  // holds a thread per dead display takes several time-outs with this many.
  static constexpr double kAnswerSlack = 2.0;
  // A healthy display is written this soon after the request (well under a
  // second on an idle machine; several seconds when it waits behind dead
  // displays).
  static constexpr double kWriteWithin = 2.5;

  // Start: 40 dead displays listed first, then two healthy ones.
  void Start() {
    dead_ = std::make_unique<Dead>(1, 40);
    const int modbus = testsupport::FreePort();
    for (const char* host : {"127.0.2.1", "127.0.2.2"})
      healthy_.push_back(std::make_unique<AddressedSim>(host, modbus));
    Settings s{.displays = {}, .apply_timeout = kApplyTimeout, .reconcile_interval = 5};
    for (const auto& d : dead_->at) s.displays.emplace_back(d->Host(), dead_->port);
    for (const auto& h : healthy_) s.displays.emplace_back(h->Host(), h->ModbusPort());
    svc_ = std::make_unique<Service>(URL(), s);
    // Steady state: the healthy displays answer the monitor.
    ASSERT_TRUE(WaitFor([&] {
      Json list = svc_->GetJson("/displays");
      return list.size() == 42 && list[40]["online"].get<bool>() && list[41]["online"].get<bool>();
    }));
  }

  // Written polls the healthy displays until they show text and returns how
  // long after `from` the last of them did.
  std::future<double> written(const std::vector<std::string>& texts, Clock::time_point from) {
    return std::async(std::launch::async, [this, texts, from] {
      std::vector<bool> seen(healthy_.size(), false);
      Clock::time_point last = from;
      WaitFor([&] {
        for (size_t i = 0; i < healthy_.size(); ++i) {
          if (seen[i]) continue;
          std::string top = healthy_[i]->Display()["text_top"];
          if (std::find(texts.begin(), texts.end(), top) != texts.end()) {
            seen[i] = true;
            last = Clock::now();
          }
        }
        return std::all_of(seen.begin(), seen.end(), [](bool b) { return b; });
      });
      return std::all_of(seen.begin(), seen.end(), [](bool b) { return b; }) ? seconds(last - from)
                                                                             : 1e9;
    });
  }

  // checkAnswer: one result per display in registry order; the healthy ones
  // synced, the dead ones "apply timeout".
  void checkAnswer(const HttpAnswer& a) {
    ASSERT_EQ(a.status, 200) << a.body;
    Json r = a.Parsed();
    ASSERT_EQ(r.size(), 42u);
    for (size_t i = 0; i < 40; ++i) {
      EXPECT_EQ(r[i]["ip"], dead_->at[i]->Host());
      EXPECT_FALSE(r[i]["synced"].get<bool>());
      EXPECT_EQ(r[i]["error"], "apply timeout");
    }
    for (size_t i = 40; i < 42; ++i) EXPECT_TRUE(r[i]["synced"].get<bool>()) << r[i];
  }

  std::unique_ptr<Dead> dead_;
  std::vector<std::unique_ptr<AddressedSim>> healthy_;
  std::unique_ptr<Service> svc_;
};

TEST_F(ScaleTest, GroupRequestWithFortyDeadDisplaysFirstAnswersWithinTheApplyTimeout) {
  Start();
  const auto start = Clock::now();
  auto w = written({"ALL"}, start);
  auto a = svc_->Do("PUT", "/displays/state", stateBody("ALL"));
  const double took = seconds(Clock::now() - start);
  checkAnswer(a);
  EXPECT_LE(took, kApplyTimeout + kAnswerSlack);
  EXPECT_LE(w.get(), kWriteWithin);
}

TEST_F(ScaleTest, TwoGroupRequestsAtOnceBothAnswerWithinTheApplyTimeout) {
  Start();
  const auto start = Clock::now();
  auto w = written({"ONE", "TWO"}, start);
  auto one = std::async(std::launch::async, [&] {
    auto a = svc_->Do("PUT", "/displays/state", stateBody("ONE"));
    return std::make_pair(a, seconds(Clock::now() - start));
  });
  auto two = svc_->Do("PUT", "/displays/state", stateBody("TWO"));
  const double took_two = seconds(Clock::now() - start);
  auto [a1, took_one] = one.get();
  checkAnswer(a1);
  checkAnswer(two);
  EXPECT_LE(took_one, kApplyTimeout + kAnswerSlack);
  EXPECT_LE(took_two, kApplyTimeout + kAnswerSlack);
  EXPECT_LE(w.get(), kWriteWithin);
  // Both end on the same, newest state.
  ASSERT_TRUE(WaitFor([&] {
    Json l = svc_->GetJson("/displays");
    return l[40]["synced"].get<bool>() && l[41]["synced"].get<bool>();
  }));
  Json l = svc_->GetJson("/displays");
  EXPECT_EQ(healthy_[0]->Display()["text_top"], l[40]["applied"]["text_top"]);
  EXPECT_EQ(healthy_[1]->Display()["text_top"], l[41]["applied"]["text_top"]);
}

TEST_F(ScaleTest, ThreadsStayWithinTheDisplayCountPlusAConstant) {
  Dead dead(3, 200);
  Settings s{.displays = {}, .apply_timeout = 2, .reconcile_interval = 1};
  for (const auto& d : dead.at) s.displays.emplace_back(d->Host(), dead.port);
  Service svc(URL(), s);
  // Every display probed at least once (each probe waits for its connect).
  ASSERT_TRUE(WaitFor([&] {
    Json list = svc.GetJson("/displays");
    return list.size() == 200 && std::all_of(list.begin(), list.end(),
                                             [](const Json& d) { return d.contains("last_seen"); });
  }));
  // A group request and the reconciler's ticks on top of the probes.
  auto a = svc.Do("PUT", "/displays/state", stateBody("X"));
  ASSERT_EQ(a.status, 200);
  const size_t threads = threadsOf(svc.Proc().Pid());
  EXPECT_LE(threads, 200u + 40u) << "one worker per display plus the service's own threads";
  EXPECT_GE(threads, 200u) << "every display has its own worker";
}

}  // namespace
}  // namespace paneld::testing
