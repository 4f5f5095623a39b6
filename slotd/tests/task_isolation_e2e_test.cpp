// Picking tasks on controllers that never answer beside a task on a live
// slotsim: the tasks waiting on dead buses hold no thread of the engine, so
// the live task is lit and completes while they all still wait, and a
// waiting task is cancelled at once.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/json.hpp"
#include "slotd/src/ptl/constants.hpp"
#include "slotd/tests/bus_testing.hpp"
#include "slotd/tests/service_testing.hpp"
#include "tests/support/blackhole.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/slotsim_process.hpp"

namespace slotd {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::json::Json;
using testkit::WaitUntil;

constexpr const char* kLiveIP = "127.0.0.1";
// Tasks per dead controller, and dead controllers: 64 tasks in all, twice
// the engine's threads.
constexpr int kTasksPerDead = 16;
constexpr int kDead = 4;

class TaskIsolation : public testsupport::RedisTest {
 protected:
  void SetUp() override {
    testsupport::RedisTest::SetUp();
    config::Config cfg;
    cfg.modbus_timeout_sec = 2;
    config::Controller live;
    live.ip = kLiveIP;
    live.port = sim_.ModbusPort();
    live.start_id = 1;
    live.end_id = 10;
    live.device_type = "2Sub_4Count";
    cfg.controllers.push_back(live);
    for (int i = 0; i < kDead; ++i) {
      // Each accepts connections and never answers: every exchange runs
      // into the Modbus time-out.
      dead_.push_back(std::make_unique<testsupport::Blackhole>(DeadIP(i)));
      config::Controller c = live;
      c.ip = DeadIP(i);
      c.port = dead_.back()->Port();
      c.end_id = kTasksPerDead;
      cfg.controllers.push_back(c);
    }
    // Long bus limits: a caller that waits on a dead bus waits long.
    app::Tuning tuning;
    tuning.bus.queue_timeout = 120s;
    tuning.bus.result_timeout = 120s;
    svc_ = std::make_unique<testkit::ServiceUnderTest>(std::move(cfg), URL(), tuning);
    svc_->StartScenarioLoops();
    ASSERT_TRUE(WaitUntil([&] { return Subscribers("ptl:button_events") >= 1; }));
  }

  void TearDown() override { svc_.reset(); }

  static std::string DeadIP(int i) { return fmt::format("127.0.0.{}", 20 + i); }

  int64_t Subscribers(const std::string& channel) {
    auto r = svc_->Deps().rdb->Do(Context::Background(), {"PUBSUB", "NUMSUB", channel});
    if (!r || r->elements.size() < 2) return 0;
    return r->elements[1].integer;
  }

  testkit::Answer Call(const std::string& method, const std::string& target,
                       const std::string& body = "") {
    return svc_->Call(method, target, body);
  }

  std::string StartConfirm(const std::string& ip, int unit) {
    auto a = Call("POST", "/scenarios/tasks",
                  fmt::format(R"({{"mode":"confirm","commands":[{{"controller_ip":"{}",)"
                              R"("unit":{},"number":{},"color":"Green"}}]}})",
                              ip, unit, unit));
    EXPECT_EQ(a.status, 201) << a.text;
    return a.body.value("id", "");
  }

  std::string State(const std::string& id) {
    return Call("GET", "/scenarios/tasks/" + id).body.value("state", "");
  }

  bool SimLit(int unit) {
    auto j = *platform::json::Parse(sim_.Get("/api/units/" + std::to_string(unit)));
    return j["registers"][ptl::kRegState] == *ptl::StateCode(ptl::kStateActivated);
  }

  testsupport::SlotsimProcess sim_;
  std::vector<std::unique_ptr<testsupport::Blackhole>> dead_;
  std::unique_ptr<testkit::ServiceUnderTest> svc_;
};

TEST_F(TaskIsolation, LiveTaskIsLitAndCompletesWhileTasksWaitOnDeadBuses) {
  std::vector<std::string> waiting;
  for (int unit = 1; unit <= kTasksPerDead; ++unit)
    for (int d = 0; d < kDead; ++d) waiting.push_back(StartConfirm(DeadIP(d), unit));
  ASSERT_EQ(waiting.size(), size_t(kTasksPerDead * kDead));
  // Every dead bus is busy with its first write.
  ASSERT_TRUE(WaitUntil([&] {
    for (auto& d : dead_)
      if (d->Accepted() == 0) return false;
    return true;
  }));

  const std::string live = StartConfirm(kLiveIP, 3);
  EXPECT_TRUE(WaitUntil([&] { return SimLit(3); }, 20s)) << "the live unit was never lit";
  ASSERT_EQ(Call("POST", "/press",
                 R"({"controller_ip":"127.0.0.1","ptls":[{"unit":3,"led_btn_pressed":true}]})")
                .status,
            200);
  EXPECT_TRUE(WaitUntil([&] { return State(live) == "completed"; }, 20s)) << State(live);
  EXPECT_TRUE(WaitUntil([&] { return !SimLit(3); }));

  // The tasks on the dead buses still wait for their applies, and one of
  // them ends at once when stopped.
  for (const auto& id : waiting) EXPECT_EQ(State(id), "running") << id;
  const std::string& last = waiting.back();
  ASSERT_EQ(Call("DELETE", "/scenarios/tasks/" + last).status, 200);
  EXPECT_TRUE(WaitUntil([&] { return State(last) == "cancelled"; }, 20s)) << State(last);
}

}  // namespace
}  // namespace slotd
