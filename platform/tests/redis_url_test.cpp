#include <gtest/gtest.h>

#include "platform/redis.hpp"

using platform::redis::ParseURL;

namespace {

struct Good {
  const char* url;
  const char* host;
  int port;
  const char* user;
  const char* password;
  int db;
};

TEST(RedisURL, Parses) {
  // The last @ ends the credentials, so :p@ss@h gives password p@ss and host h. Escapes are
  // decoded after the split: p%40ss%3Aw%2Fd becomes p@ss:w/d without its @, colon or slash cutting
  // the URL.
  const Good cases[] = {
      {"redis://", "127.0.0.1", 6379, "", "", 0},
      {"redis://localhost", "localhost", 6379, "", "", 0},
      {"redis://127.0.10.5:6380", "127.0.10.5", 6380, "", "", 0},
      {"redis://127.0.10.5:6380/3", "127.0.10.5", 6380, "", "", 3},
      {"redis://127.0.10.5/", "127.0.10.5", 6379, "", "", 0},
      {"REDIS://h:1/15", "h", 1, "", "", 15},
      {"redis://:secret@h:7000/2", "h", 7000, "", "secret", 2},
      {"redis://alice:secret@h", "h", 6379, "alice", "secret", 0},
      {"redis://alice@h", "h", 6379, "alice", "", 0},
      {"redis://al%69ce:p%40ss%3Aw%2Fd@h:6379/1", "h", 6379, "alice", "p@ss:w/d", 1},
      {"redis://:p@ss@h", "h", 6379, "", "p@ss", 0},
      {"redis://[::1]:6390/4", "::1", 6390, "", "", 4},
      {"redis://[::1]", "::1", 6379, "", "", 0},
      {"redis://h:6379/0?protocol=2", "h", 6379, "", "", 0},
      {"redis://h:", "h", 6379, "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto o = ParseURL(c.url);
    ASSERT_TRUE(o) << o.error().Message();
    EXPECT_EQ(o->host, c.host);
    EXPECT_EQ(o->port, c.port);
    EXPECT_EQ(o->user, c.user);
    EXPECT_EQ(o->password, c.password);
    EXPECT_EQ(o->db, c.db);
  }
}

TEST(RedisURL, SentinelForm) {
  using Sentinels = std::vector<std::pair<std::string, int>>;
  // Sentinels keep their order in the URL, and one without a port gets 26379, as c does in
  // a:1,b:2,c.
  const struct {
    const char* url;
    Sentinels sentinels;
    const char* master;
    const char* password;
    int db;
  } cases[] = {
      {"redis-sentinel://127.0.0.1:26379/main", {{"127.0.0.1", 26379}}, "main", "", 0},
      {"redis-sentinel://:pw@a:1,b:2,c/main/3",
       {{"a", 1}, {"b", 2}, {"c", 26379}},
       "main",
       "pw",
       3},
      {"redis-sentinel://[::1]:26380,127.0.0.2/m",
       {{"::1", 26380}, {"127.0.0.2", 26379}},
       "m",
       "",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto o = ParseURL(c.url);
    ASSERT_TRUE(o) << o.error().Message();
    EXPECT_EQ(o->sentinels, c.sentinels);
    EXPECT_EQ(o->master_name, c.master);
    EXPECT_EQ(o->password, c.password);
    EXPECT_EQ(o->db, c.db);
  }
  // An empty name between two slashes counts as missing, so in a:1//2 the 2 is not taken for the
  // master.
  const std::pair<const char*, const char*> bad[] = {
      {"redis-sentinel://a:1,b:2", "invalid redis URL master name: missing"},
      {"redis-sentinel://a:1//2", "invalid redis URL master name: missing"},
      {"redis-sentinel://a:1,,b/m", "invalid redis URL sentinel: \"\""},
      {"redis-sentinel://a:x/m", "invalid redis URL port: x"},
      {"redis-sentinel://a:1/m/x", "invalid redis URL database: x"},
  };
  for (const auto& [url, msg] : bad) {
    SCOPED_TRACE(url);
    auto o = ParseURL(url);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().Message(), msg);
  }
}

TEST(RedisURL, Rejects) {
  // Ports 0 and 65536 lie just outside the accepted range, and 99999999999999 does not fit a
  // 32-bit int, so it must fail rather than wrap to some valid port. The message quotes the
  // offending text as written.
  const std::pair<const char*, const char*> cases[] = {
      {"http://h:6379", "invalid redis URL scheme: http"},
      {"rediss://h:6379", "invalid redis URL scheme: rediss (TLS is not supported)"},
      {"unix:///tmp/redis.sock", "invalid redis URL scheme: unix"},
      {"localhost:6379", "invalid redis URL: missing scheme \"redis://\""},
      {"redis://h:abc", "invalid redis URL port: abc"},
      {"redis://h:0", "invalid redis URL port: 0"},
      {"redis://h:65536", "invalid redis URL port: 65536"},
      {"redis://h:-1", "invalid redis URL port: -1"},
      {"redis://h:99999999999999", "invalid redis URL port: 99999999999999"},
      {"redis://h:6379/x", "invalid redis URL database: x"},
      {"redis://h:6379/-1", "invalid redis URL database: -1"},
      {"redis://h:6379/1/2", "invalid redis URL database: 1/2"},
      {"redis://h:1:2", "invalid redis URL host: h:1:2"},
      {"redis://[::1", "invalid redis URL host: [::1"},
      {"redis://u:p%zz@h", "invalid redis URL escape: %zz"},
      {"redis://u:p%4@h", "invalid redis URL escape: %4"},
  };
  for (const auto& [url, msg] : cases) {
    SCOPED_TRACE(url);
    auto o = ParseURL(url);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().Message(), msg);
  }
}

TEST(RedisURL, ErrorsNeverShowThePassword) {
  // The port is what fails here, after a password that is itself well formed; the message may
  // quote the bad part but not the whole URL.
  auto o = ParseURL("redis://u:topsecret@h:port");
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().Message().find("topsecret"), std::string::npos);
}

}  // namespace
