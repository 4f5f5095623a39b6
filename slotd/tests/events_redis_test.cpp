// Unit health bookkeeping, the start-up clean-up of controller status keys,
// webhook targets and deliveries, and the event hub's relay, each on the
// real parts it uses (the test Redis, loopback HTTP and WebSocket).

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "platform/json.hpp"
#include "platform/redis.hpp"
#include "slotd/src/events/health.hpp"
#include "slotd/src/events/intervals.hpp"
#include "slotd/src/events/monitor.hpp"
#include "slotd/src/hub/event_hub.hpp"
#include "slotd/src/metrics/metrics.hpp"
#include "slotd/src/webhook/sender.hpp"
#include "slotd/tests/events_testing.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/ws_client.hpp"

namespace slotd {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::json::Json;
using testkit::Receiver;
using testkit::WaitUntil;

constexpr auto kLong = 30s;

class Health : public testsupport::RedisTest {
 protected:
  Context Bg() { return Context::Background(); }
  platform::redis::Client rdb_{*platform::redis::ParseURL(URL())};
  events::HealthBook book_{rdb_};
  std::vector<std::string> fired_;
  webhook::Fire fire_ = [this](std::string_view e, std::string_view, const Json&) {
    fired_.emplace_back(e);
  };
  std::vector<std::string> Stream() {
    std::vector<std::string> out;
    auto entries = rdb_.XRange(Bg(), "ptl:unit_fails", "-", "+");
    if (!entries) return out;
    for (auto& e : *entries)
      for (auto& [k, v] : e.fields)
        if (k == "event") out.push_back(v);
    return out;
  }
  double Gauge(int unit) {
    return metrics::Get().ptl_unit_health_status.With({"127.0.0.1", std::to_string(unit)}).Value();
  }
};

TEST_F(Health, TransitionsWriteOnlyOnChange) {
  const events::HealthLimits limits{5, 30, 1h};
  struct Case {
    const char* name;
    int unit;
    int fails;
    bool then_ok;
    std::vector<std::string> events;
    double gauge_after;
  };
  const std::vector<Case> cases = {
      {"four then a good read", 1, 4, true, {}, 0},
      {"five", 2, 5, false, {"unit_degraded"}, 1},
      {"thirty", 3, 30, false, {"unit_degraded", "unit_unreachable"}, 2},
      {"thirty then good", 4, 30, true, {"unit_degraded", "unit_unreachable", "unit_recovered"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::SharedRedis().FlushAll();
    fired_.clear();
    book_.RecordSuccess(Bg(), "127.0.0.1", c.unit, fire_);  // first read: a record, nothing else
    for (int i = 0; i < c.fails; ++i) book_.RecordFailure(Bg(), "127.0.0.1", c.unit, limits, fire_);
    if (c.then_ok) book_.RecordSuccess(Bg(), "127.0.0.1", c.unit, fire_);
    EXPECT_EQ(Stream(), c.events);
    EXPECT_EQ(fired_, c.events);
    EXPECT_EQ(Gauge(c.unit), c.gauge_after);
    EXPECT_EQ(rdb_.Exists(Bg(), {"ptl:127.0.0.1:" + std::to_string(c.unit) + ":health"}).value(),
              c.events.empty() ? 0 : 1);
  }
}

TEST_F(Health, BackOffFromTheDegradedThreshold) {
  const events::HealthLimits limits{2, 30, 1h};
  const auto now = events::HealthBook::Clock::now();
  book_.RecordFailure(Bg(), "127.0.0.1", 9, limits, fire_);
  EXPECT_TRUE(book_.Due("127.0.0.1", 9, now));
  book_.RecordFailure(Bg(), "127.0.0.1", 9, limits, fire_);
  EXPECT_FALSE(book_.Due("127.0.0.1", 9, events::HealthBook::Clock::now()));
  EXPECT_TRUE(book_.Due("127.0.0.1", 9, events::HealthBook::Clock::now() + 2h));
  book_.RecordSuccess(Bg(), "127.0.0.1", 9, fire_);
  EXPECT_TRUE(book_.Due("127.0.0.1", 9, events::HealthBook::Clock::now()));
}

// Two readers (poller and scanner) record the same unit at once: one set of
// tables, changes sent once each, in order.
TEST_F(Health, ConcurrentReadersSendEachChangeOnceInOrder) {
  const events::HealthLimits limits{5, 30, 1h};
  std::mutex mu;
  std::vector<std::string> sent;
  webhook::Fire fire = [&](std::string_view e, std::string_view, const Json&) {
    std::lock_guard lock(mu);
    sent.emplace_back(e);
  };
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t)
    readers.emplace_back([&] {
      for (int i = 0; i < 40; ++i) book_.RecordFailure(Bg(), "127.0.0.1", 5, limits, fire);
    });
  for (auto& r : readers) r.join();
  book_.RecordSuccess(Bg(), "127.0.0.1", 5, fire);
  const std::vector<std::string> want{"unit_degraded", "unit_unreachable", "unit_recovered"};
  EXPECT_EQ(sent, want);
  EXPECT_EQ(Stream(), want);
}

TEST(Intervals, NonPositiveMeansTheDefault) {
  EXPECT_EQ(events::PositiveOr(0ms, 250ms, "poll_interval_ms"), 250ms);
  EXPECT_EQ(events::PositiveOr(-5ms, 250ms, "poll_interval_ms"), 250ms);
  EXPECT_EQ(events::PositiveOr(40ms, 250ms, "poll_interval_ms"), 40ms);
}

TEST(StatusKeys, OnlyControllerAddressesAreCleaned) {
  const std::vector<std::string> configured{"plc-hall-a"};
  struct Case {
    const char* key;
    bool cleaned;
  };
  for (const auto& c : std::vector<Case>{{"ptl:127.0.0.1:status", true},
                                         {"ptl:::1:status", true},
                                         {"ptl:plc-hall-a:status", true},
                                         {"ptl:task-1700000000:status", false},
                                         {"ptl:preset:x:status", false},
                                         {"ptl::status", false},
                                         {"ptl:127.0.0.1:applied_seq", false}}) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(events::IsControllerStatusKey(c.key, configured), c.cleaned);
  }
}

// Webhook targets: the global list, then the first controller with the IP;
// each entry's event filter.
TEST(Webhooks, TargetsAndFilters) {
  Receiver rx;
  config::Config cfg;
  cfg.webhooks = {{rx.URL("/ok/all"), {}}, {rx.URL("/ok/buttons"), {"button"}}};
  config::Controller a, b;
  a.ip = "127.0.0.1";
  a.webhooks = {{rx.URL("/ok/a-health"), {"unit_degraded"}}};
  b.ip = "127.0.0.2";
  b.webhooks = {{rx.URL("/ok/b"), {}}};
  cfg.controllers = {a, b};
  std::shared_mutex mu;
  // The silent targets keep their posts until the end of the test.
  webhook::Deliveries deliveries({.timeout = 1h});
  webhook::Sender sender(cfg, mu, deliveries);
  sender.FireWebhook("button", "127.0.0.1", Json{{"unit", 1}});
  sender.FireWebhook("unit_degraded", "127.0.0.1", Json{{"unit", 2}});
  sender.FireWebhook("button", "127.0.0.2", Json{{"unit", 3}});
  sender.FireWebhook("Button", "127.0.0.9", Json::object());  // filters are case-sensitive
  ASSERT_TRUE(WaitUntil([&] { return rx.Hits().size() == 8; }, kLong));
  auto all = rx.HitsOf("/ok/all");
  EXPECT_EQ(all.size(), 4u);
  EXPECT_EQ(rx.Count("/ok/buttons"), 2u);
  EXPECT_EQ(rx.Count("/ok/b"), 1u);
  ASSERT_EQ(rx.Count("/ok/a-health"), 1u);
  auto h = rx.HitsOf("/ok/a-health")[0];
  EXPECT_EQ(h.begin().key(), "data");
  EXPECT_EQ(h["event"], "unit_degraded");
  EXPECT_EQ(h["data"]["unit"], 2);
  // Nothing more was under way.
  for (const char* p : {"/ok/all", "/ok/buttons", "/ok/a-health", "/ok/b"})
    EXPECT_TRUE(WaitUntil([&] { return deliveries.InFlight(rx.URL(p)) == 0; }, kLong));
  EXPECT_EQ(rx.Hits().size(), 8u);
}

TEST(Webhooks, A500IsNotRetried) {
  Receiver rx;
  webhook::Deliveries deliveries;
  ASSERT_TRUE(deliveries.Add({rx.URL("/fail/x"), "task_completed", "{}", true}));
  ASSERT_TRUE(WaitUntil([&] { return rx.Count("/fail/x") == 1; }, kLong));
  ASSERT_TRUE(WaitUntil([&] { return deliveries.InFlight(rx.URL("/fail/x")) == 0; }, kLong));
  EXPECT_EQ(rx.Count("/fail/x"), 1u);
}

double Dropped(const std::string& event) {
  return metrics::Get().ptl_webhook_dropped_total.With({event}).Value();
}

// A target that never answers: each post is abandoned at the time limit;
// posts beyond its queue are dropped at once, counted and logged; stopping
// does not wait for the silent target and leaves no sender behind.
TEST(Webhooks, SilentTargetIsBoundedAndAbandoned) {
  Receiver rx;
  {
    webhook::Deliveries quick({.timeout = 300ms});
    ASSERT_TRUE(quick.Add({rx.URL("/hang/once"), "button", "{}", false}));
    ASSERT_TRUE(WaitUntil([&] { return rx.Count("/hang/once") == 1; }, kLong));
    ASSERT_TRUE(WaitUntil([&] { return quick.InFlight(rx.URL("/hang/once")) == 0; }, kLong));
  }
  webhook::Deliveries deliveries({.queue = 10, .senders = 2, .timeout = 1h});
  const double before = Dropped("queue_test");
  size_t taken = 0;
  for (int i = 0; i < 40; ++i)
    taken += deliveries.Add({rx.URL("/hang/h"), "queue_test", "{}", false});
  // Ten wait; at most the two senders took one each before the queue filled.
  EXPECT_GE(taken, 10u);
  EXPECT_LE(taken, 12u);
  EXPECT_EQ(Dropped("queue_test") - before, double(40 - taken));
  ASSERT_TRUE(WaitUntil([&] { return rx.Count("/hang/h") == 2; }, kLong));
  EXPECT_EQ(deliveries.InFlight(rx.URL("/hang/h")), taken);
  EXPECT_LE(deliveries.Senders(), 2u);
  deliveries.Stop();
  EXPECT_EQ(deliveries.InFlight(rx.URL("/hang/h")), 0u);
  EXPECT_EQ(deliveries.Senders(), 0u);
}

// A controller outage of 100 units with four silent targets configured
// beside a receiver that answers in 50 ms: the silent ones hold only their
// own senders, and every post reaches the live receiver.
TEST(Webhooks, SilentTargetsDelayOnlyThemselves) {
  Receiver rx;
  config::Config cfg;
  for (const char* name : {"a", "b", "c", "d"})
    cfg.webhooks.push_back({rx.URL(std::string("/hang/") + name), {}});
  cfg.webhooks.push_back({rx.URL("/slow/live"), {"unit_degraded"}});
  std::shared_mutex mu;
  // The silent targets keep their posts until the end of the test.
  webhook::Deliveries deliveries({.timeout = 1h});
  webhook::Sender sender(cfg, mu, deliveries);
  const double before = Dropped("unit_degraded");
  for (int unit = 1; unit <= 100; ++unit)
    sender.FireWebhook("unit_degraded", "127.0.0.1", Json{{"ip", "127.0.0.1"}, {"unit", unit}});
  ASSERT_TRUE(WaitUntil([&] { return rx.Count("/slow/live") == 100; }, kLong))
      << rx.Count("/slow/live");
  std::set<int64_t> units;
  for (const auto& body : rx.HitsOf("/slow/live"))
    units.insert(body["data"]["unit"].get<int64_t>());
  EXPECT_EQ(units.size(), 100u);
  EXPECT_EQ(Dropped("unit_degraded"), before);
  for (const char* name : {"a", "b", "c", "d"})
    EXPECT_LE(rx.Count(std::string("/hang/") + name), deliveries.Limit().senders) << name;
}

TEST(EventHubFrames, ChannelsAndEnvelope) {
  auto f = hub::EventHub::Frame("ptl:button_events", R"({"unit":3,"button_type":"led"})");
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, R"({"data":{"unit":3,"button_type":"led"},"type":"button_event"})");
  EXPECT_FALSE(hub::EventHub::Frame("ptl:button_events", "not json"));
  EXPECT_EQ(hub::EventHub::Frame("ptl:unit_health", "not json"), "not json");
  EXPECT_EQ(hub::EventHub::Frame("ptl:scenarios:events", R"({"type":"scenario_event"})"),
            R"({"type":"scenario_event"})");
  EXPECT_FALSE(hub::EventHub::Frame("ptl:other", "{}"));
}

// A client that stops reading is dropped; the others get every frame.
class Hub : public testsupport::RedisTest {};

TEST_F(Hub, StalledClientDoesNotHoldUpTheOthers) {
  config::Config cfg;
  cfg.redis_url = URL();
  testkit::Service svc(cfg);
  testsupport::WsClient good, stalled;
  ASSERT_TRUE(good.Connect(svc.Port(), "/ws/events"));
  testsupport::WsClient::Options quiet;
  quiet.auto_read = false;
  ASSERT_TRUE(stalled.Connect(svc.Port(), "/ws/events", quiet));
  auto& rdb = *svc.Deps().rdb;
  ASSERT_TRUE(WaitUntil([&] { return svc.Deps().hub->Clients() == 2; }, kLong));
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto r = rdb.Do(Context::Background(), {"PUBSUB", "NUMSUB", "ptl:unit_health"});
        return r && r->elements.size() == 2 && r->elements[1].integer == 1;
      },
      kLong));
  const std::string pad(8192, 'x');
  constexpr int kFrames = 3000;
  for (int i = 0; i < kFrames; ++i)
    ASSERT_TRUE(rdb.Publish(Context::Background(), "ptl:unit_health",
                            R"({"n":)" + std::to_string(i) + R"(,"pad":")" + pad + "\"}"));
  for (int i = 0; i < kFrames; ++i) {
    auto frame = good.Receive(kLong);
    ASSERT_TRUE(frame) << i;
    ASSERT_EQ(platform::json::Parse(*frame)->at("n"), i);
  }
  EXPECT_TRUE(WaitUntil([&] { return svc.Deps().hub->Clients() == 1; }, 60s));
  // A client that sends frames gets no reply and stays.
  ASSERT_TRUE(good.Send("hello"));
  EXPECT_FALSE(good.Receive(200ms));
  EXPECT_FALSE(good.Closed());
  svc.Stop();
  EXPECT_TRUE(good.WaitClosed(kLong));
}

}  // namespace
}  // namespace slotd
