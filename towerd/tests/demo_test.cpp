// The demo engine's run bookkeeping: finished runs leave no threads behind,
// and a run whose thread cannot start is not left registered.

#include <gtest/gtest.h>

#include <atomic>
#include <system_error>

#include "towerd/src/config/registry.hpp"
#include "towerd/src/demo/engine.hpp"
#include "towerd/tests/towerd_testing.hpp"

namespace towerd::demo {
namespace {

std::vector<config::RelayConfig> oneTower() {
  config::RelayConfig r;
  r.relay_ip = "127.0.0.1";
  r.lighthouses.push_back({"t1", {{"red", 0}}, "", {}, ""});
  return {r};
}

class DemoEngine : public ::testing::Test {
 protected:
  DemoEngine()
      : engine_(reg_, [this](const Context&, const std::string&, const auto&) {
          applied_++;
          return Expected<void>{};
        }) {
    reg_.Reload(oneTower(), "admin", "gravo");
    engine_.SetTiming({std::chrono::milliseconds(5), std::chrono::milliseconds(5),
                       std::chrono::milliseconds(5), std::chrono::milliseconds(5),
                       std::chrono::milliseconds(5)});
  }

  // runOnce starts a program, lets it switch something, stops it and waits
  // until it has removed itself.
  void runOnce(const std::string& program) {
    auto id = engine_.Start(program);
    ASSERT_TRUE(id) << id.error().Message();
    int before = applied_;
    EXPECT_TRUE(testing::Eventually([&] { return applied_ > before; }));
    ASSERT_TRUE(engine_.Stop(*id));
    EXPECT_TRUE(testing::Eventually([&] { return engine_.ListRunning().empty(); }));
  }

  config::Registry reg_;
  std::atomic<int> applied_{0};
  Engine engine_;
};

TEST_F(DemoEngine, FinishedRunsAreJoined) {
  for (const auto& program : Programs()) {
    for (int i = 0; i < 3; ++i) runOnce(program);
  }
  // Only the last run's thread may still be waiting to be joined.
  EXPECT_LE(engine_.Threads(), 1u);
}

TEST_F(DemoEngine, ARunThatCannotStartIsNotRegistered) {
  engine_.SetSpawn([](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "thread");
  });
  auto failed = engine_.Start("wave");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message().rfind(kStartFailed, 0), 0u) << failed.error().Message();
  EXPECT_TRUE(engine_.ListRunning().empty());
  EXPECT_EQ(engine_.Threads(), 0u);

  engine_.SetSpawn([](std::function<void()> fn) { return std::thread(std::move(fn)); });
  runOnce("wave");
}

}  // namespace
}  // namespace towerd::demo
