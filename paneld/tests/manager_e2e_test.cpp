// The display manager against a running panelsim: every operation is a job
// on the display's own worker.

#include <gtest/gtest.h>

#include <atomic>

#include "paneld/src/config/address.hpp"
#include "paneld/src/display/manager.hpp"
#include "panelsim/tests/sim.hpp"

namespace paneld::display {
namespace {

using panelsim::testing::Sim;
using platform::Context;

// Runs the display manager in the test's own process against a simulated display or a port with no
// listener. WithClient takes an address, an operation and a deadline, set half a minute ahead, and
// returns the operation's result or the error that kept it from running. Where a test sets an
// error callback, it counts how often a failed call is reported; where registers are written, the
// simulator's state shows that they arrived.
platform::Clock::time_point soon() { return platform::Clock::now() + std::chrono::seconds(30); }

TEST(Manager, UnknownDisplayFailsWithoutTouchingTheNetworkAndCountsOnce) {
  Manager mgr({});
  std::atomic<int> errors{0};
  mgr.SetOnError([&] { ++errors; });
  // Set only inside the operation, so it tells a call refused on its address from one that got as
  // far as running.
  bool ran = false;
  auto r = mgr.WithClient(
      Context::Background(), "127.0.0.1",
      [&](Conn&) -> platform::Expected<void> {
        ran = true;
        return {};
      },
      soon());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "modbus: unknown display 127.0.0.1");
  EXPECT_FALSE(ran);
  EXPECT_EQ(errors.load(), 1);
}

TEST(Manager, AFailedOperationReconnectsAndRunsOnceMore) {
  Sim sim;
  Manager mgr({{"127.0.0.1", sim.ModbusPort()}});
  std::atomic<int> errors{0};
  mgr.SetOnError([&] { ++errors; });
  int runs = 0;
  auto r = mgr.WithClient(
      Context::Background(), "127.0.0.1",
      [&](Conn& c) -> platform::Expected<void> {
        // The first run gives up without using the connection and the second does the write, so
        // the call succeeds with runs at 2 and the first error never reaches the callback.
        if (++runs == 1) return platform::Fail("stale connection");
        return c.WriteRegister(kBrightness, 7);
      },
      soon());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(sim.GetJson("/api/state")["display"]["brightness"], 7);

  // Two failures: the second attempt's error, counted once.
  r = mgr.WithClient(
      Context::Background(), "127.0.0.1",
      [&](Conn&) -> platform::Expected<void> { return platform::Fail("still failing"); }, soon());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "still failing");
  EXPECT_EQ(errors.load(), 1);
}

TEST(Manager, AddRemoveAndAddAgain) {
  Sim sim;
  const int closed = testsupport::FreePort();
  Manager mgr({});
  // A display that is offline is still added; the connection comes later.
  ASSERT_TRUE(mgr.AddDisplay("127.0.0.1", closed));
  EXPECT_EQ(mgr.AddDisplay("127.0.0.1", closed).error().Message(), "display already exists");
  auto r = mgr.WithClient(
      Context::Background(), "127.0.0.1", [](Conn&) -> platform::Expected<void> { return {}; },
      soon());
  ASSERT_FALSE(r);
  // Only the start is compared, because the reason for the failed connection follows the address.
  EXPECT_TRUE(r.error().Message().starts_with("modbus connect 127.0.0.1:" + std::to_string(closed)))
      << r.error().Message();

  EXPECT_TRUE(mgr.RemoveDisplay("127.0.0.1"));
  EXPECT_FALSE(mgr.RemoveDisplay("127.0.0.1"));
  ASSERT_TRUE(mgr.AddDisplay("127.0.0.1", sim.ModbusPort()));
  // The same address now has the simulator's port. A worker left over from the first entry would
  // still dial the closed one and fail here.
  r = mgr.WithClient(
      Context::Background(), "127.0.0.1", [](Conn& c) { return c.WriteRegister(kColorTop, 3); },
      soon());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(sim.GetJson("/api/state")["display"]["color_top"]["value"], 3);
}

TEST(Manager, OneDisplayHasOneSpellingWhereverItsAddressComesFrom) {
  struct Case {
    std::string in, out;
  };
  // The mapped forms reduce to plain IPv4: in ::FFFF:7F00:2 the groups 7F00 and 0002 are the bytes
  // 127, 0, 0 and 2. Text that is no address comes back unchanged.
  for (const auto& c : std::vector<Case>{{"::ffff:127.0.0.1", "127.0.0.1"},
                                         {"127.0.0.1", "127.0.0.1"},
                                         {"::FFFF:7F00:2", "127.0.0.2"},
                                         {"0:0:0:0:0:0:0:1", "::1"},
                                         {"not an address", "not an address"}})
    EXPECT_EQ(config::NormalizeIP(c.in), c.out) << c.in;

  // Configured twice under two spellings: one display, one worker.
  Manager mgr({{"127.0.0.1", 5020}, {"::ffff:127.0.0.1", 5021}});
  ASSERT_EQ(mgr.List().size(), 1u);
  // The later entry wins: port 5021 replaces 5020.
  EXPECT_EQ(mgr.List()[0].port, 5021);
  EXPECT_EQ(mgr.Devices().Size(), 1u);
  EXPECT_EQ(mgr.AddDisplay("::ffff:127.0.0.1", 502).error().Message(), "display already exists");
  EXPECT_TRUE(mgr.Has("::ffff:127.0.0.1"));
  EXPECT_TRUE(mgr.RemoveDisplay("::ffff:127.0.0.1"));
  EXPECT_EQ(mgr.Size(), 0u);
}

TEST(Manager, IPv6AddressesAreBracketedInMessages) {
  EXPECT_EQ(JoinHostPort("fe80::1", 502), "[fe80::1]:502");
  EXPECT_EQ(JoinHostPort("127.0.0.1", 502), "127.0.0.1:502");
}

}  // namespace
}  // namespace paneld::display
