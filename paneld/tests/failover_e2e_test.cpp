// paneld on Redis behind three sentinels, the master killed while a stream
// of desired states goes through the API: the service carries on with the
// promoted replica, and every state it acknowledged that the replica had
// received, or that it acknowledged after the failover, is what the
// displays show in the end.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "paneld/tests/service.hpp"
#include "platform/redis.hpp"

namespace paneld::testing {
namespace {

using Clock = std::chrono::steady_clock;
using testsupport::RedisServer;

constexpr int kDisplays = 3;

std::string ipOf(int d) { return "127.0.0." + std::to_string(d + 1); }

// replicaLinkUp: the first element of ROLE is "slave" and the link to its
// master is up.
bool replicaLinkUp(const RedisServer& s) {
  platform::redis::Client c(*platform::redis::ParseURL(s.URL()));
  auto r = c.Do(platform::Context::Background(), {"ROLE"});
  return r && r->elements.size() > 3 && r->elements[0].str == "slave" &&
         r->elements[3].str == "connected";
}

std::string role(const RedisServer& s) {
  platform::redis::Client c(*platform::redis::ParseURL(s.URL()));
  auto r = c.Do(platform::Context::Background(), {"ROLE"});
  return r && !r->elements.empty() ? r->elements[0].str : "";
}

// topText reads text_top of a stored display state ("" when absent).
std::string topText(const RedisServer& s, const std::string& key) {
  platform::redis::Client c(*platform::redis::ParseURL(s.URL()));
  auto v = c.Get(platform::Context::Background(), key);
  if (!v) return "";
  return platform::json::Parse(*v).value_or(Json::object()).value("text_top", "");
}

int64_t generation(const RedisServer& s, const std::string& key) {
  platform::redis::Client c(*platform::redis::ParseURL(s.URL()));
  auto v = c.Get(platform::Context::Background(), key);
  if (!v) return -1;
  return platform::json::Parse(*v).value_or(Json::object()).value("generation", int64_t(-1));
}

struct Answered {
  int n;
  int display;
  int status;
  Clock::time_point sent, answered;
};

// Stream sends states one after another, "S1", "S2", ..., round the
// displays until Narrow, then to display 0 only.
class Stream {
 public:
  explicit Stream(int port) : port_(port) {
    thread_ = std::thread([this] { run(); });
  }
  ~Stream() { Stop(); }
  void Narrow() { narrow_.store(true); }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  std::vector<Answered> Log() const {
    std::lock_guard lock(mu_);
    return log_;
  }
  size_t Acked(Clock::time_point sent_after = {}) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& a : log_) n += a.status == 200 && a.sent > sent_after;
    return n;
  }

 private:
  void run() {
    for (int n = 1; !stop_.load(); ++n) {
      const int d = narrow_.load() ? 0 : n % kDisplays;
      platform::http::ClientRequest req;
      req.method = "PUT";
      req.url = fmt::format("http://127.0.0.1:{}/displays/{}/state", port_, ipOf(d));
      req.body = fmt::format(R"({{"on":true,"text_top":"S{}","color":"green"}})", n);
      req.headers.Set("Content-Type", "application/json");
      req.timeout = std::chrono::seconds(30);
      const auto sent = Clock::now();
      auto r = platform::http::Do(platform::Context::Background(), req);
      const int status = r ? r->status : 0;
      {
        std::lock_guard lock(mu_);
        log_.push_back({n, d, status, sent, Clock::now()});
      }
      // Refusals while the service finds the new master are not retried
      // in a tight loop.
      if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  const int port_;
  std::atomic<bool> narrow_{false}, stop_{false};
  mutable std::mutex mu_;
  std::vector<Answered> log_;
  std::thread thread_;
};

TEST(FailoverTest, AcknowledgedStatesSurviveTheMastersDeath) {
  RedisServer master;
  RedisServer replica(
      {.args = {"--replicaof", "127.0.0.1", std::to_string(master.Port())}, .sentinel_config = {}});
  const std::string monitor = fmt::format(
      "sentinel monitor main 127.0.0.1 {} 2\n"
      "sentinel down-after-milliseconds main 1000\n"
      "sentinel failover-timeout main 3000\n",
      master.Port());
  std::vector<std::unique_ptr<RedisServer>> sentinels;
  try {
    for (int i = 0; i < 3; ++i)
      sentinels.push_back(std::make_unique<RedisServer>(
          RedisServer::Setup{.args = {}, .sentinel_config = monitor}));
  } catch (const std::exception& e) {
    GTEST_SKIP() << "redis-server does not run as a sentinel here: " << e.what();
  }
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return replicaLinkUp(replica); }, std::chrono::seconds(30)));
  // Each sentinel knows the replica and the two other sentinels, so a
  // quorum of two can agree that the master is down and elect a leader.
  for (auto& s : sentinels)
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
          return s->Command("SENTINEL REPLICAS main") == "*1" &&
                 s->Command("SENTINEL SENTINELS main") == "*2";
        },
        std::chrono::seconds(30)));

  std::vector<std::unique_ptr<Sim>> sims;
  Settings settings{.displays = {},
                    .reconcile_interval = 1,
                    .instance_lease = Json{{"key", "paneld:instance"}, {"ttl_ms", 3000}}};
  for (int d = 0; d < kDisplays; ++d) {
    sims.push_back(std::make_unique<Sim>(std::vector<std::string>{}, ipOf(d)));
    settings.displays.emplace_back(ipOf(d), sims.back()->ModbusPort());
  }
  std::string url = "redis-sentinel://";
  for (size_t i = 0; i < sentinels.size(); ++i)
    url += (i ? ",127.0.0.1:" : "127.0.0.1:") + std::to_string(sentinels[i]->Port());
  Service svc(url + "/main", settings);
  ASSERT_TRUE(WaitFor([&] { return svc.GetJson("/health")["instance"] == "active"; }))
      << svc.Proc().Output();

  Stream stream(svc.Port());
  ASSERT_TRUE(WaitFor([&] { return stream.Acked() >= 2 * kDisplays; })) << svc.Proc().Output();

  const auto killed = Clock::now();
  stream.Narrow();
  master.Kill();
  // Once the replica has noticed, nothing more can reach it: what it holds
  // now is what the acknowledged states left on it.
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return !replicaLinkUp(replica); }, std::chrono::seconds(30)));
  std::vector<std::string> replica_had(kDisplays);
  for (int d = 0; d < kDisplays; ++d)
    replica_had[d] = topText(replica, "display:" + ipOf(d) + ":applied");

  ASSERT_TRUE(WaitFor([&] { return stream.Acked(killed) >= 3; }, std::chrono::seconds(60)))
      << svc.Proc().Output();
  stream.Stop();
  EXPECT_EQ(role(replica), "master");

  const auto log = stream.Log();
  double continued = -1;
  for (const auto& a : log)
    if (a.status == 200 && a.sent > killed) {
      continued = std::chrono::duration<double>(a.answered - killed).count();
      break;
    }
  int refused = 0;
  for (const auto& a : log) refused += a.status != 200 && a.sent > killed;

  // What each display must end with: its last acknowledged state, when that
  // was acknowledged after the kill (only the new master can have recorded
  // it) or the replica had it; a state acknowledged before the kill that
  // the replica never received is lost with the master, as asynchronous
  // replication allows, and counted.
  int lost = 0;
  for (int d = 0; d < kDisplays; ++d) {
    SCOPED_TRACE(ipOf(d));
    const Answered* last = nullptr;
    for (const auto& a : log)
      if (a.display == d && a.status == 200) last = &a;
    ASSERT_NE(last, nullptr);
    const std::string want = "S" + std::to_string(last->n);
    const std::string applied_key = "display:" + ipOf(d) + ":applied";
    const std::string desired_key = "display:" + ipOf(d) + ":desired";
    // Nothing is left to write: the display shows what the new master
    // holds as applied.
    ASSERT_TRUE(WaitFor([&] {
      return generation(replica, applied_key) >= generation(replica, desired_key) &&
             sims[d]->GetJson("/api/state")["display"]["text_top"] == topText(replica, applied_key);
    })) << svc.Proc().Output();
    const std::string shown = sims[d]->GetJson("/api/state")["display"]["text_top"];
    const bool durable = last->answered > killed || replica_had[d] == want;
    if (durable) {
      // Only a later request, answered with an error, may have replaced it.
      bool superseded = false;
      for (const auto& a : log)
        if (a.display == d && a.n > last->n && shown == "S" + std::to_string(a.n))
          superseded = true;
      EXPECT_TRUE(shown == want || superseded) << "shown " << shown << ", acknowledged " << want;
    } else {
      ++lost;
    }
  }
  std::printf(
      "paneld through a Redis failover: %zu states sent, first acknowledged state sent after "
      "the kill %.3f s after it, %d requests refused or failed meanwhile, %d acknowledged "
      "states lost with the master\n",
      log.size(), continued, refused, lost);
  RecordProperty("failover_continued_ms", int(continued * 1000));
  RecordProperty("failover_lost_acknowledged", lost);
}

}  // namespace
}  // namespace paneld::testing
