// The Redis client against a real redis-server started by the test harness.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "platform/context.hpp"
#include "platform/redis.hpp"
#include "tests/support/redis_server.hpp"

using namespace std::chrono_literals;
using platform::Clock;
using platform::Context;
using platform::ErrorKind;
using platform::redis::Client;
using platform::redis::Options;
using platform::redis::Reply;
using testsupport::RedisServer;

namespace {

// The Options come back by value, so a test can change limits such as command_timeout on its own
// copy before it builds a Client. A URL that does not parse is recorded as a test failure with the
// parser's message.
Options OptionsFor(const std::string& url) {
  auto o = platform::redis::ParseURL(url);
  EXPECT_TRUE(o) << o.error().Message();
  return *o;
}

Options OptionsFor(const RedisServer& s) { return OptionsFor(s.URL()); }

class Redis : public testsupport::RedisTest {
 protected:
  Context ctx_ = Context::Background();
  // The base class is constructed before the members, so URL() can already be called in this
  // initializer.
  Client client_{OptionsFor(URL())};
};

TEST_F(Redis, StringsAndKeys) {
  ASSERT_TRUE(client_.Ping(ctx_));
  // Values are binary: NUL bytes, CR LF and non-ASCII survive the round trip.
  const std::string value("a\0b\r\nc\xff\xd0\x9f", 9);
  // The value is built with an explicit length of 9, because the NUL at index 1 would otherwise
  // end the literal after one byte.
  ASSERT_TRUE(client_.Set(ctx_, "k", value));
  auto got = client_.Get(ctx_, "k");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, value);

  auto missing = client_.Get(ctx_, "nope");
  ASSERT_FALSE(missing);
  // A missing key is an error of its own kind, so a caller can tell it from a key that holds an
  // empty string.
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNil));
  EXPECT_EQ(missing.error().Message(), "redis: nil");

  ASSERT_TRUE(client_.Set(ctx_, "ttl", "v", 60s));
  auto pttl = client_.Do(ctx_, {"PTTL", "ttl"});
  ASSERT_TRUE(pttl);
  // PTTL answers in milliseconds, so 60s reads as at most 60000. The lower bound leaves ten
  // seconds for a slow machine and still fails on the negative answers Redis gives for a missing
  // key or one without expiry.
  EXPECT_GT(pttl->integer, 50000);
  EXPECT_LE(pttl->integer, 60000);

  // INCR treats a missing key as 0, so the first call yields 1.
  EXPECT_EQ(client_.Incr(ctx_, "n").value(), 1);
  EXPECT_EQ(client_.Incr(ctx_, "n").value(), 2);
  // EXISTS counts the keys that are present: k and n, but not nope.
  EXPECT_EQ(client_.Exists(ctx_, {"k", "n", "nope"}).value(), 2);
  EXPECT_TRUE(client_.Expire(ctx_, "n", 30s).value());
  EXPECT_FALSE(client_.Expire(ctx_, "nope", 30s).value());

  // Answers line up with the requested keys. The absent one keeps its place as an empty entry at
  // index 1, and the counter comes back as the string "2".
  auto many = client_.MGet(ctx_, {"k", "nope", "n"});
  ASSERT_TRUE(many);
  ASSERT_EQ(many->size(), 3u);
  EXPECT_EQ((*many)[0], value);
  EXPECT_FALSE((*many)[1]);
  EXPECT_EQ((*many)[2], "2");

  EXPECT_EQ(client_.Del(ctx_, {"k", "n", "nope"}).value(), 2);
  EXPECT_EQ(client_.Exists(ctx_, {"k"}).value(), 0);

  // Error replies carry the server's text.
  ASSERT_TRUE(client_.SAdd(ctx_, "set", {"x"}));
  // The key holds a set, so the server refuses the increment. The client hands on the refusal as
  // an error with the server's text unchanged.
  auto wrong = client_.Incr(ctx_, "set");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(),
            "WRONGTYPE Operation against a key holding the wrong kind of value");
  auto unknown = client_.Do(ctx_, {"NOSUCHCOMMAND", "x"});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Message().starts_with("ERR unknown command"))
      << unknown.error().Message();
  // The connection that saw error replies is still good.
  EXPECT_TRUE(client_.Ping(ctx_));
}

TEST_F(Redis, Hashes) {
  EXPECT_EQ(client_.HSet(ctx_, "h", {{"a", "1"}, {"b", "2"}}).value(), 2);
  // HSET counts only fields that are new: a is overwritten and c is added, so the answer is 1
  // although two fields were written.
  EXPECT_EQ(client_.HSet(ctx_, "h", {{"a", "10"}, {"c", "3"}}).value(), 1);
  EXPECT_EQ(client_.HGet(ctx_, "h", "a").value(), "10");
  auto missing = client_.HGet(ctx_, "h", "zz");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNil));
  EXPECT_EQ(missing.error().Message(), "redis: nil");
  // A missing hash and a missing field look the same to the caller, both being nil errors.
  EXPECT_TRUE(client_.HGet(ctx_, "nokey", "a").error().Is(ErrorKind::kNil));

  EXPECT_EQ(client_.HIncrBy(ctx_, "h", "b", 5).value(), 7);
  // A missing field counts from 0, so adding -2 creates it with the value -2.
  EXPECT_EQ(client_.HIncrBy(ctx_, "h", "new", -2).value(), -2);
  EXPECT_EQ(client_.HDel(ctx_, "h", {"c", "zz"}).value(), 1);
  auto all = client_.HGetAll(ctx_, "h");
  ASSERT_TRUE(all);
  // What the steps above leave: a was overwritten with 10, b went from 2 to 7, c was deleted and
  // new was created by the increment.
  EXPECT_EQ(*all, (std::map<std::string, std::string>{{"a", "10"}, {"b", "7"}, {"new", "-2"}}));
  // Unlike HGet, reading a whole hash that does not exist succeeds and gives an empty map.
  auto none = client_.HGetAll(ctx_, "nokey");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(Redis, Sets) {
  // The repeated a is stored once, so four arguments add three members.
  EXPECT_EQ(client_.SAdd(ctx_, "s", {"a", "b", "c", "a"}).value(), 3);
  EXPECT_EQ(client_.SRem(ctx_, "s", {"b", "zz"}).value(), 1);
  auto members = client_.SMembers(ctx_, "s");
  ASSERT_TRUE(members);
  // Redis returns set members in no particular order, so they are sorted before the comparison.
  std::sort(members->begin(), members->end());
  EXPECT_EQ(*members, (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(client_.SIsMember(ctx_, "s", "a").value());
  EXPECT_FALSE(client_.SIsMember(ctx_, "s", "b").value());
  EXPECT_TRUE(client_.SMembers(ctx_, "nokey").value().empty());
}

TEST_F(Redis, StreamsTrimAndRange) {
  // Approximate trimming drops whole internal nodes, so the length settles
  // near the limit rather than on it.
  for (int i = 0; i < 1000; ++i) {
    auto id = client_.XAdd(ctx_, "st", 100, {{"n", std::to_string(i)}, {"data", "x"}});
    ASSERT_TRUE(id) << id.error().Message();
  }
  auto len = client_.XLen(ctx_, "st").value();
  // Approximate trimming may keep more than the limit but not less, which gives the lower bound.
  // The upper bound shows that most of the 1000 entries really were dropped.
  EXPECT_GE(len, 100);
  EXPECT_LE(len, 250);

  // Without a limit nothing is trimmed; explicit IDs are honoured.
  ASSERT_EQ(client_.XAdd(ctx_, "r", 0, {{"n", "1"}}, "5-1").value(), "5-1");
  ASSERT_EQ(client_.XAdd(ctx_, "r", 0, {{"n", "2"}, {"k", "v"}}, "6-1").value(), "6-1");
  // With no ID passed the server makes one from its clock, so only the dash between time and
  // sequence can be checked. A generated ID is greater than the last one, which puts this entry
  // after 6-1.
  ASSERT_EQ(client_.XAdd(ctx_, "r", 0, {{"n", "3"}}).value().find('-') != std::string::npos, true);
  EXPECT_EQ(client_.XLen(ctx_, "r").value(), 3);

  auto asc = client_.XRange(ctx_, "r", "-", "+");
  ASSERT_TRUE(asc);
  ASSERT_EQ(asc->size(), 3u);
  EXPECT_EQ((*asc)[0].id, "5-1");
  EXPECT_EQ((*asc)[1].id, "6-1");
  // Fields are compared as a list of pairs, so their order within the entry counts too.
  EXPECT_EQ((*asc)[1].fields,
            (std::vector<std::pair<std::string, std::string>>{{"n", "2"}, {"k", "v"}}));
  EXPECT_EQ((*asc)[2].fields[0].second, "3");

  auto first2 = client_.XRange(ctx_, "r", "-", "+", 2);
  ASSERT_TRUE(first2);
  ASSERT_EQ(first2->size(), 2u);
  EXPECT_EQ((*first2)[1].id, "6-1");

  // The reverse range takes the upper end first, and its limit of 2 counts from the newest entry.
  auto desc = client_.XRevRange(ctx_, "r", "+", "-", 2);
  ASSERT_TRUE(desc);
  ASSERT_EQ(desc->size(), 2u);
  EXPECT_EQ((*desc)[0].fields[0].second, "3");
  EXPECT_EQ((*desc)[1].id, "6-1");

  // A bound without a sequence part covers the whole millisecond: as a start, 6 means 6-0, and as
  // an end it means the highest sequence at 6. So 6-1 falls inside.
  auto window = client_.XRange(ctx_, "r", "6", "6");
  ASSERT_TRUE(window);
  ASSERT_EQ(window->size(), 1u);
  EXPECT_EQ(window->front().id, "6-1");
  EXPECT_TRUE(client_.XRange(ctx_, "nokey", "-", "+").value().empty());
}

TEST_F(Redis, PipelineKeepsOrderAndPerCommandErrors) {
  ASSERT_TRUE(client_.SAdd(ctx_, "aset", {"m"}));
  auto p = client_.NewPipeline();
  // The two failing commands stand in the middle on purpose of the check: the replies after them
  // must still land at their own indexes.
  p.Add({"SET", "a", "1"})
      .Add({"INCR", "a"})
      .Add({"INCR", "aset"})
      .Add({"NOSUCHCOMMAND"})
      .Add({"GET", "a"})
      .Add({"GET", "missing"});
  EXPECT_EQ(p.Size(), 6u);
  auto r = p.Exec(ctx_);
  // Exec succeeds although two commands failed. Its own error is separate from the errors of
  // single commands, which a caller has to look for in each Reply.
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 6u);
  EXPECT_EQ((*r)[0].type, Reply::Type::kStatus);
  EXPECT_EQ((*r)[0].str, "OK");
  EXPECT_EQ((*r)[1].integer, 2);
  EXPECT_EQ((*r)[2].type, Reply::Type::kError);
  EXPECT_TRUE((*r)[2].str.starts_with("WRONGTYPE"));
  EXPECT_EQ((*r)[3].type, Reply::Type::kError);
  EXPECT_EQ((*r)[4].type, Reply::Type::kString);
  // The value is 2 because SET and the first INCR took effect; the errors between them and this
  // GET undid nothing.
  EXPECT_EQ((*r)[4].str, "2");
  EXPECT_TRUE((*r)[5].IsNil());

  // A pipeline with no commands gives an empty list of replies, not an error.
  auto empty = client_.NewPipeline().Exec(ctx_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // A large pipeline exceeds socket buffers in both directions.
  auto big = client_.NewPipeline();
  const std::string blob(4096, 'z');
  // The SETs send 2000 * 4096 = 8192000 bytes of values, and the GETs bring the same amount back.
  for (int i = 0; i < 2000; ++i) big.Add({"SET", "big:" + std::to_string(i), blob});
  for (int i = 0; i < 2000; ++i) big.Add({"GET", "big:" + std::to_string(i)});
  auto br = big.Exec(ctx_);
  ASSERT_TRUE(br) << br.error().Message();
  ASSERT_EQ(br->size(), 4000u);
  // The last reply belongs to the last GET, so a full blob here shows that reading kept its place
  // through all 4000 replies.
  EXPECT_EQ(br->back().str, blob);
}

TEST_F(Redis, ScanVisitsEveryMatchingKeyOnce) {
  auto p = client_.NewPipeline();
  for (int i = 0; i < 350; ++i) p.Add({"SET", "scan:" + std::to_string(i), "v"});
  for (int i = 0; i < 40; ++i) p.Add({"SET", "other:" + std::to_string(i), "v"});
  ASSERT_TRUE(p.Exec(ctx_));

  // A count of 10 against 390 keys makes the scan take many rounds, so the client has to follow
  // the cursor until the server ends it.
  auto keys = client_.Scan(ctx_, "scan:*", 10);
  ASSERT_TRUE(keys) << keys.error().Message();
  EXPECT_EQ(keys->size(), 350u);
  std::set<std::string> unique(keys->begin(), keys->end());
  // SCAN itself may report a key more than once. Equal sizes for the list and the set show that
  // the caller gets no duplicates.
  EXPECT_EQ(unique.size(), 350u);
  EXPECT_TRUE(unique.count("scan:0"));
  EXPECT_TRUE(unique.count("scan:349"));

  // Both groups come back, 350 + 40 = 390. The total covers the whole database, so the test
  // depends on starting with an empty one.
  EXPECT_EQ(client_.Scan(ctx_, "").value().size(), 390u);
  EXPECT_TRUE(client_.Scan(ctx_, "none:*").value().empty());
}

TEST_F(Redis, PublishSubscribeChannelsAndPatterns) {
  // One subscription carries two plain channels and a pattern, and all of them deliver through the
  // same Receive.
  auto sub = client_.Subscribe(ctx_, {"ch1", "ch2"}, {"evt:*"});
  ASSERT_TRUE(sub) << sub.error().Message();
  auto& s = **sub;

  // The length of 9 is given explicitly so that the NUL and the newline after the seven JSON
  // characters are part of the payload.
  const std::string payload("{\"x\":1}\0\n", 9);
  // PUBLISH returns how many subscriptions it reached. Getting 1 straight after Subscribe means
  // the server must already have registered the channels by the time Subscribe returns.
  EXPECT_EQ(client_.Publish(ctx_, "ch1", payload).value(), 1);
  EXPECT_EQ(client_.Publish(ctx_, "unrelated", "no").value(), 0);
  EXPECT_EQ(client_.Publish(ctx_, "evt:a", "pat").value(), 1);
  EXPECT_EQ(client_.Publish(ctx_, "ch2", "two").value(), 1);

  // Everything above was published before the first Receive, so messages have to wait for their
  // reader and come out in the order sent: ch1, evt:a, ch2.
  auto m1 = s.Receive(ctx_, 5s);
  ASSERT_TRUE(m1) << m1.error().Message();
  EXPECT_EQ(m1->channel, "ch1");
  EXPECT_EQ(m1->pattern, "");
  EXPECT_EQ(m1->payload, payload);

  auto m2 = s.Receive(ctx_, 5s);
  ASSERT_TRUE(m2) << m2.error().Message();
  // A pattern match reports both the pattern and the actual channel, while a plain channel message
  // leaves the pattern empty.
  EXPECT_EQ(m2->pattern, "evt:*");
  EXPECT_EQ(m2->channel, "evt:a");
  EXPECT_EQ(m2->payload, "pat");

  auto m3 = s.Receive(ctx_, 5s);
  ASSERT_TRUE(m3) << m3.error().Message();
  EXPECT_EQ(m3->channel, "ch2");

  // Many messages arriving in one read are all delivered, in order.
  auto p = client_.NewPipeline();
  for (int i = 0; i < 500; ++i) p.Add({"PUBLISH", "ch1", std::to_string(i)});
  ASSERT_TRUE(p.Exec(ctx_));
  for (int i = 0; i < 500; ++i) {
    auto m = s.Receive(ctx_, 5s);
    ASSERT_TRUE(m) << m.error().Message();
    ASSERT_EQ(m->payload, std::to_string(i));
  }

  // A payload far larger than one socket read arrives whole.
  std::string big(1 << 20, 'q');
  // A marker every 4096 bytes runs through the alphabet, b at 4096, c at 8192 and a again at 26 *
  // 4096, so a lost or misplaced piece would show in the comparison.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = char('a' + (i / 4096) % 26);
  ASSERT_TRUE(client_.Publish(ctx_, "ch2", big));
  auto mb = s.Receive(ctx_, 10s);
  ASSERT_TRUE(mb) << mb.error().Message();
  EXPECT_EQ(mb->payload, big);

  s.Close();
  // Closing twice is allowed, and a later Receive reports the closed state instead of waiting.
  s.Close();
  auto closed = s.Receive(ctx_, 1s);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "redis: subscription closed");
  EXPECT_EQ(client_.Publish(ctx_, "ch1", "x").value(), 0);
}

TEST_F(Redis, ReceiveTimesOutAndObservesTheContext) {
  auto sub = client_.Subscribe(ctx_, {"quiet"});
  ASSERT_TRUE(sub) << sub.error().Message();
  auto& s = **sub;

  auto start = Clock::now();
  auto r = s.Receive(ctx_, 150ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kDeadline)) << r.error().Message();
  // The bound is 10ms under the requested 150ms to allow for timer and clock granularity.
  EXPECT_GE(Clock::now() - start, 140ms);

  // A context deadline sooner than the receive time-out wins.
  auto short_ctx = Context::WithTimeout(ctx_, 100ms);
  r = s.Receive(short_ctx, 30s);
  ASSERT_FALSE(r);
  // The text tells which limit ended the wait, since the receive time-out also counts as a
  // deadline error.
  EXPECT_EQ(r.error().Message(), "context deadline exceeded");

  // Cancellation from another thread wakes a waiting Receive.
  auto cctx = Context::WithCancel(ctx_);
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cctx.Cancel();
  });
  start = Clock::now();
  r = s.Receive(cctx, 30s);
  // The thread is joined before the assertions because a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context canceled");
  EXPECT_LT(Clock::now() - start, 10s);

  // Already cancelled: its error at once.
  r = s.Receive(cctx, 30s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kCanceled));

  // The subscription still works afterwards.
  ASSERT_TRUE(client_.Publish(ctx_, "quiet", "hello"));
  // Neither the time-outs nor the cancellations above ended the subscription; they only ended the
  // single Receive calls.
  auto m = s.Receive(ctx_, 5s);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->payload, "hello");

  // Close from another thread ends a waiting Receive.
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    s.Close();
  });
  r = s.Receive(ctx_, 30s);
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "redis: subscription closed");
}

TEST_F(Redis, CancelledContextFailsBeforeAnyIO) {
  auto cctx = Context::WithCancel(ctx_);
  cctx.Cancel();
  // The key k is not set in this test, so a call that reached the server would have no reason to
  // report cancellation. Pipelines and Subscribe are held to the same rule below.
  auto r = client_.Get(cctx, "k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context canceled");
  EXPECT_TRUE(r.error().Is(ErrorKind::kCanceled));
  auto p = client_.NewPipeline();
  p.Add({"PING"});
  EXPECT_TRUE(p.Exec(cctx).error().Is(ErrorKind::kCanceled));
  EXPECT_TRUE(client_.Subscribe(cctx, {"x"}).error().Is(ErrorKind::kCanceled));
}

TEST_F(Redis, ConcurrentUseFromEightThreads) {
  Options o = OptionsFor(URL());
  o.max_idle = 3;  // fewer idle slots than threads: connections are also dropped
  Client c(o);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // The thread number t is captured by value because the loop goes on changing it. The rest is
    // captured by reference and stays alive until the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        std::string key = "t" + std::to_string(t) + ":" + std::to_string(i);
        if (!c.Incr(ctx_, "shared")) ++failures;
        if (!c.Set(ctx_, key, key)) ++failures;
        auto g = c.Get(ctx_, key);
        // Each key is unique to its thread and round and holds its own name, so a reply delivered
        // to the wrong caller would show up as a different value.
        if (!g || *g != key) ++failures;
        if (i % 25 == 0) {
          auto p = c.NewPipeline();
          p.Add({"HINCRBY", "h", "n", "1"}).Add({"GET", key});
          auto r = p.Exec(ctx_);
          if (!r || (*r)[1].str != key) ++failures;
        }
        // Close runs in rounds 0, 50 and 100 of each thread while others are in the middle of
        // calls. It must not break those calls, and the client must stay usable afterwards.
        if (i % 50 == 0) c.Close();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 threads * 150 rounds = 1200 increments; a lost or repeated one would change the total.
  EXPECT_EQ(c.Get(ctx_, "shared").value(), "1200");
  // The pipeline runs when i is 0, 25, 50, 75, 100 and 125, so 6 times in each of 8 threads, which
  // makes 48.
  EXPECT_EQ(c.HGet(ctx_, "h", "n").value(), "48");
}

TEST(RedisServerLifecycle, ClientRecoversAfterRestart) {
  RedisServer server;
  auto ctx = Context::Background();
  Options o = OptionsFor(server);
  o.command_timeout = 2s;
  Client c(o);
  ASSERT_TRUE(c.Set(ctx, "k", "v"));
  // Several pooled connections, all of which go stale with the restart.
  {
    std::vector<std::thread> ts;
    // The pings overlap, so the pool can come to hold more than one connection.
    for (int i = 0; i < 4; ++i) ts.emplace_back([&] { EXPECT_TRUE(c.Ping(ctx)); });
    for (auto& t : ts) t.join();
  }

  server.Stop();
  auto start = Clock::now();
  auto down = c.Get(ctx, "k");
  ASSERT_FALSE(down);
  EXPECT_LT(Clock::now() - start, 5s);
  // The message comes from a fresh dial, not from the dead pooled connection, so the caller learns
  // the actual state of the server.
  EXPECT_EQ(down.error().Message(),
            "redis: dial 127.0.0.1:" + std::to_string(server.Port()) + ": Connection refused");

  // The client keeps its original options, so it finds the server again only because the restart
  // uses the same port.
  server.Start();
  // The very next call succeeds: stale pooled connections are not used.
  ASSERT_TRUE(c.Set(ctx, "k2", "v2")) << "first call after restart";
  auto p = c.NewPipeline();
  p.Add({"GET", "k2"});
  ASSERT_TRUE(p.Exec(ctx));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(c.Ping(ctx));
  EXPECT_TRUE(c.Get(ctx, "k").error().Is(ErrorKind::kNil));  // no persistence
}

TEST(RedisServerLifecycle, SubscriptionResubscribesAfterRestart) {
  RedisServer server;
  auto ctx = Context::Background();
  Client c(OptionsFor(server));
  auto sub = c.Subscribe(ctx, {"news"}, {"p:*"});
  ASSERT_TRUE(sub) << sub.error().Message();
  auto& s = **sub;

  server.Stop();
  // The first Receive after the loss reports it once, so that a caller knows messages may have
  // been missed.
  auto lost = s.Receive(ctx, 5s);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().Message().starts_with("redis: subscription lost: "))
      << lost.error().Message();

  // While the server is down Receive keeps trying until its time-out.
  auto still_down = s.Receive(ctx, 300ms);
  ASSERT_FALSE(still_down);
  // The text names the failed reconnect, which is more telling than a plain time-out.
  EXPECT_TRUE(still_down.error().Message().find("Connection refused") != std::string::npos)
      << still_down.error().Message();

  server.Start();
  std::atomic<bool> done{false};
  std::thread publisher([&] {
    // Redis does not store published messages, so one sent before the subscription is back would
    // be gone. Publishing repeats until both kinds have arrived.
    while (!done) {
      (void)c.Publish(ctx, "news", "again");
      (void)c.Publish(ctx, "p:x", "pattern again");
      std::this_thread::sleep_for(20ms);
    }
  });
  bool channel = false, pattern = false;
  auto until = Clock::now() + 20s;
  while ((!channel || !pattern) && Clock::now() < until) {
    auto m = s.Receive(ctx, 5s);
    // An error here only means the subscription is not back yet; the next Receive tries again, up
    // to the 20s limit.
    if (!m) continue;
    if (m->channel == "news") channel = true;
    if (m->pattern == "p:*" && m->channel == "p:x") pattern = true;
  }
  // The flag must be set before the join, or the publisher would loop for good.
  done = true;
  publisher.join();
  EXPECT_TRUE(channel);
  EXPECT_TRUE(pattern);
}

// Listen rides out a Redis that is down when it starts and one that restarts
// under it, hands messages over in order, and returns once its context ends.
TEST(RedisServerLifecycle, ListenSubscribesWhenRedisComesAndStopsWithItsContext) {
  RedisServer server;
  // The server is started once and then stopped, so its port is known while nothing answers on it.
  server.Stop();
  Client c(OptionsFor(server));
  auto root = Context::Background();
  auto ctx = Context::WithCancel(root);
  platform::redis::ListenOptions opts;
  opts.channels = {"news"};
  opts.patterns = {"p:*"};
  // The short waits keep the retries quick enough for the pauses in this test.
  opts.receive_wait = 100ms;
  opts.subscribe_retry = 50ms;
  opts.receive_retry = 50ms;
  // This mutex guards got, which the listener thread fills while the test thread reads its size.
  std::mutex mu;
  std::vector<std::string> got;
  std::thread listener([&] {
    platform::redis::Listen(ctx, c, opts, [&](const platform::redis::Message& m) {
      std::lock_guard lock(mu);
      got.push_back(m.channel + "=" + m.payload);
    });
  });
  auto count = [&] {
    std::lock_guard lock(mu);
    return got.size();
  };
  // publishUntil publishes numbered messages until the listener has seen
  // `want` messages in total.
  int next = 0;
  // The counter next lives outside the lambda, so the numbers go on rising across the restart.
  // Even numbers go to the news channel and odd ones to p:x, which the pattern catches.
  auto publishUntil = [&](size_t want) {
    auto until = Clock::now() + 20s;
    while (count() < want && Clock::now() < until) {
      (void)c.Publish(root, next % 2 ? "p:x" : "news", std::to_string(next));
      // The number moves on even when Publish fails, so none is sent twice and a repeat in got can
      // only come from the delivery side.
      ++next;
      std::this_thread::sleep_for(20ms);
    }
    return count() >= want;
  };

  std::this_thread::sleep_for(200ms);  // a few failed subscribes
  server.Start();
  ASSERT_TRUE(publishUntil(4));
  server.Stop();
  server.Start();
  // The count is taken after the restart, so the next step needs four further messages to arrive.
  size_t before = count();
  ASSERT_TRUE(publishUntil(before + 4));

  // Cancelling is what makes Listen return, so it has to come before the join.
  ctx.Cancel();
  listener.join();
  std::lock_guard lock(mu);
  // Numbers only grow: nothing is handed over twice or out of order.
  int last = -1;
  for (const auto& g : got) {
    // An entry such as p:x=7 yields 7. Gaps are fine, since messages sent while nobody is
    // subscribed are lost.
    int n = std::stoi(g.substr(g.find('=') + 1));
    EXPECT_GT(n, last) << g;
    last = n;
  }
}

TEST(RedisServerLifecycle, CallsToAFrozenServerEndWithinTheirLimit) {
  RedisServer server;
  auto ctx = Context::Background();
  Options o = OptionsFor(server);
  o.command_timeout = 300ms;
  o.dial_timeout = 300ms;
  Client c(o);
  ASSERT_TRUE(c.Set(ctx, "k", "v"));

  // A paused process still has its listening socket, so calls are not refused but wait for replies
  // that do not come.
  server.Pause();
  auto start = Clock::now();
  auto r = c.Get(ctx, "k");
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  // No dial prefix here: the limit that ran out was the one on the command, not on connecting.
  EXPECT_EQ(r.error().Message(), "redis: i/o timeout");
  EXPECT_TRUE(r.error().Is(ErrorKind::kDeadline));
  // The lower bound shows that the call used its 300ms limit instead of failing early; the upper
  // one is loose to allow for slow machines.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);

  // A context deadline sooner than the command limit ends the call with
  // the context's error.
  Options slow = OptionsFor(server);
  // With the command limit at 30s, only the context can end the following calls within the 5s they
  // are given.
  slow.command_timeout = 30s;
  Client c2(slow);
  auto dctx = Context::WithTimeout(ctx, 200ms);
  start = Clock::now();
  r = c2.Get(dctx, "k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context deadline exceeded");
  EXPECT_LT(Clock::now() - start, 5s);

  // Cancellation interrupts a call blocked on the socket.
  auto cctx = Context::WithCancel(ctx);
  std::thread canceller([&] {
    std::this_thread::sleep_for(150ms);
    cctx.Cancel();
  });
  start = Clock::now();
  r = c2.Get(cctx, "k");
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context canceled");
  EXPECT_LT(Clock::now() - start, 5s);

  // Subscribing to a frozen server fails within the limits too.
  start = Clock::now();
  auto sub = c.Subscribe(ctx, {"x"});
  ASSERT_FALSE(sub);
  EXPECT_TRUE(sub.error().Is(ErrorKind::kDeadline)) << sub.error().Message();
  EXPECT_LT(Clock::now() - start, 5s);

  server.Resume();
  // Timed-out connections were discarded: no reply of an abandoned call
  // is ever read as the answer to a later one.
  ASSERT_TRUE(c.Set(ctx, "k", "fresh"));
  // A late reply to the Get sent during the freeze would carry the old value v, so reading fresh
  // shows the replies are not out of step.
  EXPECT_EQ(c.Get(ctx, "k").value(), "fresh");
  EXPECT_EQ(c2.Get(ctx, "k").value(), "fresh");
}

TEST(RedisServerLifecycle, AuthenticatesAndSelectsTheDatabase) {
  RedisServer server;
  // The password contains @ and a colon, both of which also separate parts of a URL. Command
  // returns the raw reply line, hence the plus sign.
  ASSERT_EQ(server.Command("ACL SETUSER alice on >p@ss:w ~* &* +@all"), "+OK");
  auto ctx = Context::Background();
  std::string base = "127.0.0.1:" + std::to_string(server.Port());

  // In the URL %40 stands for @ and %3A for the colon; both must be decoded after the URL is
  // split, or the split would fall in the wrong place. The path /2 selects the database.
  Client alice(OptionsFor("redis://alice:p%40ss%3Aw@" + base + "/2"));
  ASSERT_TRUE(alice.Set(ctx, "where", "db2")) << alice.Set(ctx, "where", "db2").error().Message();
  Client db0(OptionsFor("redis://" + base + "/0"));
  // The same key is absent in database 0, which shows that the number in the URL took effect.
  EXPECT_TRUE(db0.Get(ctx, "where").error().Is(ErrorKind::kNil));
  Client db2(OptionsFor("redis://" + base + "/2"));
  EXPECT_EQ(db2.Get(ctx, "where").value(), "db2");

  // Building a Client with bad credentials reports nothing; the error appears with the first
  // command, prefixed by the step that failed.
  Client wrong(OptionsFor("redis://alice:nope@" + base + "/0"));
  auto r = wrong.Ping(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("redis: auth: WRONGPASS")) << r.error().Message();

  Client baddb(OptionsFor("redis://" + base + "/99"));
  r = baddb.Ping(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "redis: select db 99: ERR DB index is out of range");

  // This sets the password of the default user, which the URLs without a user name log in as.
  ASSERT_EQ(server.Command("CONFIG SET requirepass s3cret"), "+OK");
  Client pass(OptionsFor("redis://:s3cret@" + base + "/0"));
  EXPECT_TRUE(pass.Ping(ctx));
  // A subscription has to authenticate as well, so this covers its connection in addition to the
  // one used by Ping.
  auto sub = pass.Subscribe(ctx, {"c"});
  EXPECT_TRUE(sub) << sub.error().Message();
  Client none(OptionsFor("redis://" + base + "/0"));
  r = none.Ping(ctx);
  ASSERT_FALSE(r);
  // Without credentials no login is tried, so the refusal is the server's plain reply to the
  // command and has no client prefix.
  EXPECT_TRUE(r.error().Message().starts_with("NOAUTH")) << r.error().Message();
}

TEST(RedisServerLifecycle, SubscriptionOutlivesItsClient) {
  RedisServer server;
  auto ctx = Context::Background();
  std::unique_ptr<platform::redis::Subscription> sub;
  {
    Client c(OptionsFor(server));
    auto s = c.Subscribe(ctx, {"c"});
    ASSERT_TRUE(s);
    // The subscription is moved out before the client is destroyed, and it must not depend on
    // anything the client owned.
    sub = std::move(*s);
  }
  Client pub(OptionsFor(server));
  // The count of 1 shows that the server still sees the subscriber although its client is gone.
  ASSERT_EQ(pub.Publish(ctx, "c", "m").value(), 1);
  auto m = sub->Receive(ctx, 5s);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->payload, "m");
}

// A listener whose accept queue is full: the kernel drops further SYNs, so a
// connect hangs as it does towards a host that does not answer.
class SilentListener {
 public:
  SilentListener() {
    listener_ = Socket();
    // Port 0 lets the kernel choose a free port, which getsockname then reports.
    sockaddr_in a = Loopback(0);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // A backlog of 0 keeps the accept queue as short as possible, and accept is not called on this
    // socket, so connections stay in the queue.
    EXPECT_EQ(::listen(listener_, 0), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Linux still queues one connection with a backlog of 0, so three attempts are more than
    // enough to fill it. The sockets do not block, since the attempts beyond the queue would
    // otherwise hang here.
    for (int i = 0; i < 3; ++i) {
      int fd = Socket();
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
      sockaddr_in to = Loopback(port_);
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
      // The descriptors stay open until the destructor, because they are what keeps the queue
      // occupied.
      fillers_.push_back(fd);
    }
    // The connects only start the handshakes; the pause gives them time to fill the queue before a
    // test dials.
    std::this_thread::sleep_for(100ms);
  }
  ~SilentListener() {
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  int Port() const { return port_; }

 private:
  static int Socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
  static sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port and address are stored in network byte order, as the socket calls expect.
    a.sin_port = htons(uint16_t(port));
    return a;
  }
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

TEST(RedisDial, RefusedAndSilentPeersFailWithinTheDialLimit) {
  auto ctx = Context::Background();
  int closed = testsupport::FreePort();
  Options o = OptionsFor("redis://127.0.0.1:" + std::to_string(closed));
  Client refused(o);
  auto r = refused.Ping(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "redis: dial 127.0.0.1:" + std::to_string(closed) + ": Connection refused");
  auto s = refused.Subscribe(ctx, {"c"});
  ASSERT_FALSE(s);
  // Subscribe reports a failed dial with the same text as an ordinary command.
  EXPECT_EQ(s.error().Message(), r.error().Message());

  SilentListener silent;
  Options so = OptionsFor("redis://127.0.0.1:" + std::to_string(silent.Port()));
  so.dial_timeout = 300ms;
  Client hanging(so);
  auto start = Clock::now();
  r = hanging.Ping(ctx);
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "redis: dial 127.0.0.1:" + std::to_string(silent.Port()) + ": i/o timeout");
  // A dial that runs out of time counts as a deadline error, like a command that does, but its
  // message also names the address.
  EXPECT_TRUE(r.error().Is(ErrorKind::kDeadline));
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);

  // The context's deadline also bounds the dial.
  Options long_dial = so;
  // The dial limit is far beyond the 200ms of the context, so only the context can end this call
  // in time, and its own error is returned without the dial prefix.
  long_dial.dial_timeout = 30s;
  Client patient(long_dial);
  auto dctx = Context::WithTimeout(ctx, 200ms);
  start = Clock::now();
  r = patient.Ping(dctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context deadline exceeded");
  EXPECT_LT(Clock::now() - start, 5s);
}

}  // namespace
