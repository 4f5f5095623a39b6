// The Redis client behind sentinels: it finds the master through them and
// follows it through a failover, the old master living on as a replica.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/redis.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::redis::Client;
using platform::redis::ParseURL;
using testsupport::RedisServer;

using testsupport::WaitUntil;

// Role: the first element of ROLE ("master", "slave"), and for a replica
// whether its link to the master is up.
std::string Role(const RedisServer& s) {
  Client c(*ParseURL(s.URL()));
  auto r = c.Do(Context::Background(), {"ROLE"});
  if (!r || r->elements.empty()) return "";
  std::string role = r->elements[0].str;
  if (role == "slave" && r->elements.size() > 3) role += ":" + r->elements[3].str;
  return role;
}

TEST(RedisSentinel, FindsTheMasterAndFollowsItThroughAFailover) {
  RedisServer master;
  RedisServer replica(
      {.args = {"--replicaof", "127.0.0.1", std::to_string(master.Port())}, .sentinel_config = {}});
  RedisServer sentinel(
      {.args = {},
       .sentinel_config = fmt::format("sentinel monitor main 127.0.0.1 {} 1\n"
                                      "sentinel down-after-milliseconds main 1000\n"
                                      "sentinel failover-timeout main 10000\n",
                                      master.Port())});
  ASSERT_TRUE(WaitUntil([&] { return Role(replica) == "slave:connected"; }, 30s));
  // The sentinel learns of the replica from the master.
  ASSERT_TRUE(WaitUntil([&] { return sentinel.Command("SENTINEL REPLICAS main") == "*1"; }, 30s));

  Client c(*ParseURL(fmt::format("redis-sentinel://127.0.0.1:{}/main", sentinel.Port())));
  const Context bg = Context::Background();
  ASSERT_TRUE(c.Set(bg, "k", "before"));
  EXPECT_EQ(*c.Get(bg, "k"), "before");

  ASSERT_EQ(sentinel.Command("SENTINEL FAILOVER main"), "+OK");
  // Writes may fail while the roles change, each with the server's or the
  // connection's error; then they reach the new master.
  ASSERT_TRUE(WaitUntil([&] { return c.Set(bg, "k", "after") && Role(replica) == "master"; }, 60s));
  EXPECT_EQ(*c.Get(bg, "k"), "after");
  Client on_new(*ParseURL(replica.URL()));
  EXPECT_EQ(*on_new.Get(bg, "k"), "after");
  // The old master, once demoted, is left alone: nothing more is written
  // there through the client.
  ASSERT_TRUE(WaitUntil([&] { return Role(master).starts_with("slave"); }, 60s));
  ASSERT_TRUE(c.Set(bg, "k2", "x"));
  Client on_old(*ParseURL(master.URL()));
  ASSERT_TRUE(WaitUntil([&] { return on_old.Get(bg, "k2").value_or("") == "x"; }, 30s));
  EXPECT_EQ(Role(replica), "master");
}

TEST(RedisSentinel, NoSentinelAnsweringIsAClearError) {
  RedisServer plain;  // answers, but is no sentinel
  Client c(*ParseURL(fmt::format("redis-sentinel://127.0.0.1:{}/main", plain.Port())));
  auto r = c.Set(Context::Background(), "k", "v");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("redis: no master main found: "), std::string::npos)
      << r.error().Message();
}

}  // namespace
