// Redis URLs from the configuration and the environment.

#include "fuzz/target.hpp"
#include "platform/redis.hpp"

FUZZ_TARGET(redis_url) {
  auto o = platform::redis::ParseURL(data);
  if (!o) return;
  FUZZ_CHECK(o->port >= 0 && o->port <= 65535);
  FUZZ_CHECK(o->db >= 0);
  FUZZ_CHECK(!o->host.empty());
  FUZZ_CHECK(o->user.size() + o->password.size() <= data.size());
}
