// The relay client against switchsim boards and a board that never answers.

#include <atomic>

#include "towerd/src/relay/client.hpp"
#include "towerd/tests/towerd_testing.hpp"

namespace towerd::testing {
namespace {

using platform::Context;

// The output number goes into the path unpadded, followed by n for on or f for off. A port appears
// only when the address carries one.
TEST(RelayClient, UrlsCarryTheOutputAndTheAddressVerbatim) {
  EXPECT_EQ(relay::Client::SwitchURL("127.0.10.7", 12, true),
            "http://127.0.10.7/protect/rb12n.cgi");
  EXPECT_EQ(relay::Client::SwitchURL("127.0.10.7:8080", 0, false),
            "http://127.0.10.7:8080/protect/rb0f.cgi");
  EXPECT_EQ(relay::Client::PingURL("127.0.10.7:8080"), "http://127.0.10.7:8080/");
}

TEST(RelayClient, SwitchesProbesAndCountsFailures) {
  Board b;
  Blackhole dead;
  relay::Client c(std::chrono::seconds(1));
  std::atomic<int> errors{0};
  c.SetOnError([&] { errors++; });
  Context ctx = Context::Background();

  relay::Connection conn(b.Addr());
  ASSERT_TRUE(c.SetOutput(ctx, conn, 3, true, "admin", "gravo"));
  EXPECT_TRUE(b.Output(3));
  ASSERT_TRUE(c.SetOutput(ctx, conn, 3, false, "admin", "gravo"));
  EXPECT_FALSE(b.Output(3));
  EXPECT_EQ(errors, 0);

  struct Case {
    std::string addr;
    int64_t output;
    std::string user;
    // Only the start is compared, because the dead board's case fixes no text after "output 2: ".
    std::string error;  // prefix
    bool answered;
  };
  std::vector<Case> cases = {
      {b.Addr(), 1, "nobody", "relay " + b.Addr() + " output 1: status 401", true},
      {b.Addr(), 99, "admin", "relay " + b.Addr() + " output 99: status 500", true},
      {dead.Addr(), 2, "admin", "relay " + dead.Addr() + " output 2: ", false},
  };
  int want_errors = 0;
  for (const auto& k : cases) {
    relay::Connection to(k.addr);
    // Starts as the opposite of the expected value, so a SetOutput that leaves the flag untouched
    // fails the check below.
    bool answered = !k.answered;
    auto r = c.SetOutput(ctx, to, k.output, true, k.user, "gravo", &answered);
    ASSERT_FALSE(r) << k.addr;
    EXPECT_EQ(answered, k.answered) << k.addr;
    // rfind with position 0 can match only at the very start, so a result of 0 means the message
    // begins with the prefix.
    EXPECT_EQ(r.error().Message().rfind(k.error, 0), 0u) << r.error().Message();
    // Each failure must call the callback exactly once: the count reads 1, 2, then 3.
    EXPECT_EQ(errors, ++want_errors);
  }

  auto p = c.Ping(ctx, b.Addr());
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_GT(p->count(), 0);
  auto probe = c.Probe(ctx, conn);
  ASSERT_TRUE(probe) << probe.error().Message();
  EXPECT_FALSE(c.Ping(ctx, dead.Addr()));
  // The successful ping and probe add nothing and the failed ping adds one, so 3 becomes 4.
  EXPECT_EQ(errors, want_errors + 1);
}

}  // namespace
}  // namespace towerd::testing
