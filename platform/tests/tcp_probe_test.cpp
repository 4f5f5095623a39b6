// ProbeTCPAll against a listening port, a closed one and silent devices
// (loopback listeners whose accept queue is full).

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "platform/tcp_probe.hpp"
#include "tests/support/blackhole.hpp"
#include "tests/support/full_backlog.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;
using platform::ProbeTarget;

TEST(ProbeTCPAll, AnswersEachTargetInOrderAsProbeTCPWould) {
  testsupport::Blackhole open;  // accepts and never answers
  const int closed = testsupport::FreePort();
  testsupport::FullBacklog silent("127.0.0.1");
  const std::vector<ProbeTarget> targets = {
      {"127.0.0.1", open.Port()}, {"127.0.0.1", closed}, {"127.0.0.1", silent.Port()},
      {"127.0.0.1", 0},           {"::1", 70000},        {"127.0.0.1", open.Port()},
  };
  auto got = platform::ProbeTCPAll(targets, 500ms);
  ASSERT_EQ(got.size(), targets.size());
  EXPECT_TRUE(got[0].has_value());
  ASSERT_FALSE(got[1].has_value());
  EXPECT_EQ(got[1].error().Message(),
            "dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: Connection refused");
  ASSERT_FALSE(got[2].has_value());
  EXPECT_EQ(got[2].error().Message(),
            "dial tcp 127.0.0.1:" + std::to_string(silent.Port()) + ": i/o timeout");
  ASSERT_FALSE(got[3].has_value());
  EXPECT_EQ(got[3].error().Message(), "dial tcp 127.0.0.1:0: invalid port");
  ASSERT_FALSE(got[4].has_value());
  EXPECT_EQ(got[4].error().Message(), "dial tcp [::1]:70000: invalid port");
  EXPECT_TRUE(got[5].has_value());

  // The single probe is the same call.
  EXPECT_TRUE(platform::ProbeTCP("127.0.0.1", open.Port(), 500ms).has_value());
  EXPECT_EQ(platform::ProbeTCP("127.0.0.1", silent.Port(), 200ms).error().Message(),
            "dial tcp 127.0.0.1:" + std::to_string(silent.Port()) + ": i/o timeout");
}

// Silent devices share the one limit: forty of them, probed one after the
// other, would take forty limits, and the live one behind them is still
// found.
TEST(ProbeTCPAll, SilentTargetsShareOneLimit) {
  std::vector<std::unique_ptr<testsupport::FullBacklog>> dead;
  std::vector<ProbeTarget> targets;
  for (int i = 0; i < 40; ++i) {
    dead.push_back(std::make_unique<testsupport::FullBacklog>("127.0.0.1"));
    targets.push_back({"127.0.0.1", dead.back()->Port()});
  }
  testsupport::Blackhole live;
  targets.push_back({"127.0.0.1", live.Port()});
  const auto start = std::chrono::steady_clock::now();
  auto got = platform::ProbeTCPAll(targets, 1s);
  const auto took = std::chrono::steady_clock::now() - start;
  for (int i = 0; i < 40; ++i) EXPECT_FALSE(got[i].has_value()) << i;
  EXPECT_TRUE(got[40].has_value());
  EXPECT_LT(took, 10s);
}

}  // namespace
