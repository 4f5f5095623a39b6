#include "platform/ws_hub.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/http.hpp"
#include "tests/support/ws_client.hpp"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using testsupport::WsClient;

// HubServer serves one hub on /ws at a free loopback port: sessions join
// with the first frame the test chooses and leave when they close.
class HubServer {
 public:
  explicit HubServer(WsHub::Producer first_frame = {}, WsOptions o = {})
      : first_frame_(std::move(first_frame)),
        router_(std::make_shared<Router>()),
        ctx_(Context::WithCancel(Context::Background())) {
    WsHandlers h;
    h.options = o;
    h.on_open = [this](const std::shared_ptr<WsSession>& s, const Request&) {
      hub.Join(s, first_frame_);
    };
    h.on_close = [this](const std::shared_ptr<WsSession>& s) { hub.Leave(*s); };
    router_->WebSocket("/ws", std::move(h));
    server_ = std::make_unique<Server>(router_);
    if (!server_->Listen("127.0.0.1", 0)) throw std::runtime_error("listen");
    done_ = std::async(std::launch::async, [this] { return server_->Serve(ctx_); });
  }
  ~HubServer() {
    ctx_.Cancel();
    done_.wait();
  }

  int Port() const { return server_->Port(); }

  // WaitCount polls until the hub holds n sessions.
  bool WaitCount(size_t n) {
    for (int i = 0; i < 1000; ++i) {
      if (hub.Count() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return hub.Count() == n;
  }

  WsHub hub;

 private:
  WsHub::Producer first_frame_;
  std::shared_ptr<Router> router_;
  Context ctx_;
  std::unique_ptr<Server> server_;
  std::future<Expected<void>> done_;
};

WsOptions RoomyQueue() {
  WsOptions o;
  o.max_queue = 100000;  // the ordering tests must not lose a reader
  return o;
}

TEST(WsHub, JoinersSeeTheirSnapshotThenEveryLaterChangeInOrder) {
  // The state is a counter; every broadcast announces its new value. A
  // client that joins at value k must read "first k", then k+1, k+2, ...
  // without a gap, whatever the broadcasts do meanwhile.
  int64_t state = 0;  // changed only by the producers, which run in order
  HubServer srv([&state] { return "first " + std::to_string(state); }, RoomyQueue());
  constexpr int kThreads = 4, kPerThread = 150;

  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i)
        srv.hub.BroadcastFrom([&state] { return std::to_string(++state); });
    });
  }
  // Clients join while the broadcasts run.
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int c = 0; c < 4; ++c) {
    clients.push_back(std::make_unique<WsClient>());
    ASSERT_TRUE(clients.back()->Connect(srv.Port(), "/ws")) << clients.back()->LastError();
  }
  for (auto& t : writers) t.join();
  // One more change after everybody has certainly joined.
  ASSERT_TRUE(srv.WaitCount(clients.size()));
  srv.hub.BroadcastFrom([&state] { return std::to_string(++state); });

  // Broadcasts to nobody build nothing, so the final value is not known in
  // advance; every client ends on it.
  const int64_t last = state;
  ASSERT_GE(last, 1);
  for (auto& c : clients) {
    auto first = c->Receive(10s);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->rfind("first ", 0), 0u) << *first;
    int64_t want = std::stoll(first->substr(6)) + 1;
    for (; want <= last; ++want) {
      auto m = c->Receive(10s);
      ASSERT_TRUE(m) << "missing " << want;
      ASSERT_EQ(*m, std::to_string(want));
    }
  }
}

TEST(WsHub, ConcurrentBroadcastsReachEveryClientInTheSameOrder) {
  HubServer srv({}, RoomyQueue());
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int c = 0; c < 3; ++c) {
    clients.push_back(std::make_unique<WsClient>());
    ASSERT_TRUE(clients.back()->Connect(srv.Port(), "/ws")) << clients.back()->LastError();
  }
  ASSERT_TRUE(srv.WaitCount(clients.size()));

  constexpr int kThreads = 4, kPerThread = 100;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&srv, t] {
      for (int i = 0; i < kPerThread; ++i)
        srv.hub.Broadcast(std::to_string(t) + ":" + std::to_string(i));
    });
  }
  for (auto& t : writers) t.join();

  std::vector<std::vector<std::string>> seen(clients.size());
  for (size_t c = 0; c < clients.size(); ++c) {
    for (int k = 0; k < kThreads * kPerThread; ++k) {
      auto m = clients[c]->Receive(10s);
      ASSERT_TRUE(m) << "client " << c << " got " << k << " messages";
      seen[c].push_back(*m);
    }
  }
  EXPECT_EQ(seen[1], seen[0]);
  EXPECT_EQ(seen[2], seen[0]);
}

TEST(WsHub, ClientThatDoesNotReadIsDroppedAndOthersGoOn) {
  WsOptions o;
  o.max_queue = 8;
  o.ping_interval = 0ms;
  o.read_timeout = 0ms;
  HubServer srv({}, o);
  WsClient stalled;
  WsClient::Options quiet;
  quiet.auto_read = false;
  ASSERT_TRUE(stalled.Connect(srv.Port(), "/ws", quiet)) << stalled.LastError();
  WsClient reader;
  ASSERT_TRUE(reader.Connect(srv.Port(), "/ws")) << reader.LastError();
  ASSERT_TRUE(srv.WaitCount(2));

  // Large frames fill the stalled client's socket buffers, then its queue.
  // The reader takes each frame before the next is sent, so only the stalled
  // client falls behind.
  const std::string block(128 * 1024, 'x');
  int sent = 0;
  for (; sent < 1000 && srv.hub.Count() == 2; ++sent) {
    srv.hub.Broadcast(std::to_string(sent) + block);
    auto m = reader.Receive(10s);
    ASSERT_TRUE(m) << "the reader missed frame " << sent;
    ASSERT_EQ(m->substr(0, m->size() - block.size()), std::to_string(sent));
  }
  EXPECT_EQ(srv.hub.Count(), 1u) << "the stalled client was never dropped";
  // The server has closed its end: writing from the stalled client fails.
  bool dropped = false;
  for (int i = 0; i < 100 && !dropped; ++i) {
    dropped = !stalled.Send("ping", 2s);
    if (!dropped) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(dropped) << "the stalled client is still connected";

  // The reader is still served.
  srv.hub.Broadcast("after");
  EXPECT_EQ(reader.Receive(10s), "after");
}

TEST(WsHub, LeavingSessionsAndProducersWithoutClients) {
  std::atomic<int> made{0};
  HubServer srv([] { return std::string("hello"); });
  srv.hub.BroadcastFrom([&made] {
    ++made;
    return std::string("nobody");
  });
  EXPECT_EQ(made, 0) << "a frame was built for no client";

  WsClient c;
  ASSERT_TRUE(c.Connect(srv.Port(), "/ws")) << c.LastError();
  EXPECT_EQ(c.Receive(), "hello");
  ASSERT_TRUE(srv.WaitCount(1));
  srv.hub.BroadcastFrom([&made] {
    ++made;
    return std::string("one");
  });
  EXPECT_EQ(c.Receive(), "one");
  EXPECT_EQ(made, 1);

  c.Close();
  EXPECT_TRUE(srv.WaitCount(0));
  srv.hub.Broadcast("nobody");  // harmless with an empty set
}

TEST(WsHub, CloseAllClosesEverySessionAndLateJoinersToo) {
  HubServer srv([] { return std::string("hello"); });
  WsClient a, b;
  ASSERT_TRUE(a.Connect(srv.Port(), "/ws")) << a.LastError();
  ASSERT_TRUE(b.Connect(srv.Port(), "/ws")) << b.LastError();
  ASSERT_TRUE(srv.WaitCount(2));

  srv.hub.CloseAll();
  EXPECT_EQ(srv.hub.Count(), 0u);
  for (WsClient* c : {&a, &b}) {
    EXPECT_EQ(c->Receive(), "hello");
    EXPECT_TRUE(c->WaitClosed(10s));
    EXPECT_EQ(c->CloseCode(), 1000);
  }

  WsClient late;
  ASSERT_TRUE(late.Connect(srv.Port(), "/ws")) << late.LastError();
  EXPECT_TRUE(late.WaitClosed(10s));
  EXPECT_EQ(srv.hub.Count(), 0u);
}

}  // namespace
}  // namespace platform::http
