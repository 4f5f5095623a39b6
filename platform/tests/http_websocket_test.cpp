/*
 * Runs a Server with WebSocket routes on the loopback address and checks what both ends of each
 * connection see. A Hub supplies the callbacks, keeps the server-side sessions and logs their
 * events, while a WsServer runs Serve on a background thread and a WsClient or a raw HTTP request
 * plays the peer. The usual path is to connect, wait on the Hub until the sessions are registered,
 * act, and then wait for the closes. Where a Hub is used, it is declared before the server and so
 * destroyed after it, which keeps the pointer held by the callbacks valid while the server runs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/http.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/ws_client.hpp"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using testsupport::WsClient;

// Hub keeps the open sessions and records what the callbacks saw, per
// session, in order.
class Hub {
 public:
  // The callbacks capture this, so the Hub must outlive any server or session that can still call
  // them. They run on server threads while the test thread reads the same maps, hence the lock in
  // each.
  WsHandlers Handlers(WsOptions o = {}) {
    WsHandlers h;
    h.options = o;
    h.on_open = [this](const std::shared_ptr<WsSession>& s, const Request& req) {
      std::lock_guard lock(mu_);
      sessions_[s->Id()] = s;
      events_[s->Id()].push_back("open " + req.path);
      if (req.remote_addr.rfind("127.0.0.1:", 0) != 0) events_[s->Id()].push_back("bad remote");
      cv_.notify_all();
    };
    h.on_message = [this](const std::shared_ptr<WsSession>& s, std::string text) {
      {
        // The lock is dropped before the session is called below. on_close takes the same
        // non-recursive mutex and would deadlock if it ever ran inside Close or Send on this
        // thread.
        std::lock_guard lock(mu_);
        events_[s->Id()].push_back("msg " + text);
      }
      if (text == "close-me")
        s->Close();
      else
        s->Send("echo " + text);
    };
    h.on_close = [this](const std::shared_ptr<WsSession>& s) {
      std::lock_guard lock(mu_);
      // Only the session reference goes; the event list stays, so a test can read the whole log
      // after the close.
      sessions_.erase(s->Id());
      events_[s->Id()].push_back("close");
      ++closes_;
      cv_.notify_all();
    };
    return h;
  }

  // Waits until at least n sessions are open at the same moment, as on_close takes them out again.
  // Returns false if the limit passes first.
  bool WaitOpen(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return sessions_.size() >= n; });
  }
  // Here n is the total since the Hub was made, not since this call: a test that has already seen
  // one close waits for 2 to see the next.
  bool WaitCloses(int n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return closes_ >= n; });
  }
  // Returns a copy in order of session id, so the caller can use the sessions without holding mu_.
  // The shared pointers keep them alive after on_close has erased the Hub's own.
  std::vector<std::shared_ptr<WsSession>> Sessions() {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<WsSession>> out;
    for (auto& [id, s] : sessions_) out.push_back(s);
    return out;
  }
  std::map<uint64_t, std::vector<std::string>> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  int Closes() {
    std::lock_guard lock(mu_);
    return closes_;
  }

 private:
  // Guards the two maps and the counter. cv_ is notified on opens and closes but not on messages,
  // so a wait on message events would need a notify in on_message.
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, std::shared_ptr<WsSession>> sessions_;
  std::map<uint64_t, std::vector<std::string>> events_;
  int closes_ = 0;
};

class WsServer {
 public:
  WsServer(std::shared_ptr<Router> r, ServerOptions o = {})
      : server_(std::make_unique<Server>(std::move(r), o)),
        ctx_(Context::WithCancel(Context::Background())) {
    // Port 0 lets the system pick a free port, so the real number can be read only after Listen.
    if (!server_->Listen("127.0.0.1", 0)) throw std::runtime_error("listen");
    port_ = server_->Port();
    done_ = std::async(std::launch::async, [this] { return server_->Serve(ctx_); });
  }
  ~WsServer() { Stop(); }
  int Port() const { return port_; }
  // Cancels the context and blocks until Serve returns; true means that it ended without an error.
  // get() leaves the future invalid, so a second call, such as the destructor's, skips the wait
  // and returns the stored result.
  bool Stop() {
    ctx_.Cancel();
    if (done_.valid()) ok_ = done_.get().has_value();
    return ok_;
  }
  // Serve runs on server_, so it has to return before the Server is deleted. The destructor's
  // later Stop finds done_ invalid and does not touch server_.
  void Destroy() {
    Stop();
    server_.reset();
  }

 private:
  std::unique_ptr<Server> server_;
  Context ctx_;
  int port_ = 0;
  std::future<Expected<void>> done_;
  bool ok_ = false;
};

TEST(WebSocketTest, EchoBroadcastAndCallbackOrder) {
  Hub hub;
  auto r = std::make_shared<Router>();
  r->WebSocket("/ws/status", hub.Handlers());
  WsServer s(r);

  WsClient a, b;
  ASSERT_TRUE(a.Connect(s.Port(), "/ws/status")) << a.LastError();
  ASSERT_TRUE(b.Connect(s.Port(), "/ws/status")) << b.LastError();
  ASSERT_TRUE(hub.WaitOpen(2));

  // Both messages go out before a reply is read, so the replies also show that echoes keep the
  // order of the messages.
  ASSERT_TRUE(a.Send("one"));
  ASSERT_TRUE(a.Send("two"));
  EXPECT_EQ(a.Receive(), "echo one");
  EXPECT_EQ(a.Receive(), "echo two");

  // Broadcast from several threads at once; each client sees every message
  // and the messages of one sender stay in order.
  constexpr int kPerThread = 50;
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    // t is copied because the loop goes on changing it while the threads run. The references stay
    // valid because the threads are joined below.
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i)
        for (auto& sess : hub.Sessions())
          EXPECT_TRUE(sess->Send(std::to_string(t) + ":" + std::to_string(i)));
    });
  }
  for (auto& t : senders) t.join();
  for (WsClient* c : {&a, &b}) {
    // Holds the next index expected from each sender. In "2:17" the sender is 2 and the index 17;
    // senders may interleave, but the indices of each must run 0, 1, 2 and so on. A sender not
    // seen before starts at 0 through operator[].
    std::map<int, int> next;
    for (int k = 0; k < 3 * kPerThread; ++k) {
      auto m = c->Receive();
      ASSERT_TRUE(m);
      int t = std::stoi(m->substr(0, m->find(':')));
      int i = std::stoi(m->substr(m->find(':') + 1));
      EXPECT_EQ(i, next[t]++);
    }
  }

  a.Close();
  ASSERT_TRUE(hub.WaitCloses(1));
  b.Close();
  ASSERT_TRUE(hub.WaitCloses(2));
  for (auto& [id, ev] : hub.Events()) {
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.front(), "open /ws/status");
    EXPECT_EQ(ev.back(), "close");
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "close"), 1);
  }
}

TEST(WebSocketTest, ServerSideCloseAndSendAfterClose) {
  Hub hub;
  auto r = std::make_shared<Router>();
  r->WebSocket("/ws", hub.Handlers());
  WsServer s(r);
  WsClient c;
  ASSERT_TRUE(c.Connect(s.Port(), "/ws"));
  ASSERT_TRUE(hub.WaitOpen(1));
  // Taken before the close, because on_close erases the Hub's reference; this one keeps the object
  // usable for the checks that follow.
  auto sess = hub.Sessions().front();
  ASSERT_TRUE(c.Send("close-me"));
  ASSERT_TRUE(c.WaitClosed());
  // 1000 is the WebSocket code for a normal closure.
  EXPECT_EQ(c.CloseCode(), 1000);
  ASSERT_TRUE(hub.WaitCloses(1));
  EXPECT_TRUE(sess->Closed());
  EXPECT_FALSE(sess->Send("late"));
  sess->Close();  // harmless
  EXPECT_EQ(hub.Closes(), 1);
}

TEST(WebSocketTest, CloseEndsTheSessionEvenWhenThePeerNeverAnswers) {
  Hub hub;
  WsOptions o;
  o.write_timeout = 300ms;
  o.ping_interval = 0ms;
  o.read_timeout = 0ms;
  auto r = std::make_shared<Router>();
  r->WebSocket("/ws", hub.Handlers(o));
  WsServer s(r);
  WsClient::Options stalled;
  stalled.auto_read = false;
  WsClient c;
  ASSERT_TRUE(c.Connect(s.Port(), "/ws", stalled));
  ASSERT_TRUE(hub.WaitOpen(1));
  hub.Sessions().front()->Close();
  // The client does not read, so no closing reply can be expected from it, yet on_close must still
  // run. The 10 s limit leaves ample room above the 300 ms write timeout.
  EXPECT_TRUE(hub.WaitCloses(1, 10s));
}

TEST(WebSocketTest, PingsKeepAReadingClientAliveAndDropASilentOne) {
  Hub hub;
  WsOptions o;
  // Four ping intervals fit into one read timeout, so a client that answers has some slack for a
  // late reply, while one that answers none runs into the timeout.
  o.read_timeout = 400ms;
  o.ping_interval = 100ms;
  auto r = std::make_shared<Router>();
  r->WebSocket("/ws", hub.Handlers(o));
  WsServer s(r);

  WsClient alive;  // answers pings but sends nothing itself
  ASSERT_TRUE(alive.Connect(s.Port(), "/ws"));
  WsClient::Options stalled_opts;
  stalled_opts.auto_read = false;
  WsClient stalled;  // never reads, so never answers a ping
  ASSERT_TRUE(stalled.Connect(s.Port(), "/ws", stalled_opts));
  ASSERT_TRUE(hub.WaitOpen(2));

  ASSERT_TRUE(hub.WaitCloses(1, 10s));  // the stalled one goes
  // 1500 ms spans more than three read timeouts, so only the answers to pings can have kept this
  // session open.
  EXPECT_FALSE(alive.WaitClosed(1500ms));
  ASSERT_TRUE(alive.Send("still here"));
  EXPECT_EQ(alive.Receive(), "echo still here");
  EXPECT_EQ(hub.Sessions().size(), 1u);
}

TEST(WebSocketTest, AClientThatDoesNotReadIsDroppedWithoutHarmingOthers) {
  Hub hub;
  WsOptions o;
  o.max_queue = 16;
  o.write_timeout = 2s;
  o.ping_interval = 0ms;
  o.read_timeout = 0ms;
  auto r = std::make_shared<Router>();
  r->WebSocket("/ws", hub.Handlers(o));
  WsServer s(r);

  WsClient good;
  ASSERT_TRUE(good.Connect(s.Port(), "/ws"));
  ASSERT_TRUE(hub.WaitOpen(1));
  // Taken while one client is connected, so front() is sure to be the good one's session; the loop
  // below finds the other by its different id.
  auto good_session = hub.Sessions().front();
  WsClient::Options stalled_opts;
  stalled_opts.auto_read = false;
  WsClient stalled;
  ASSERT_TRUE(stalled.Connect(s.Port(), "/ws", stalled_opts));
  ASSERT_TRUE(hub.WaitOpen(2));
  std::shared_ptr<WsSession> bad_session;
  for (auto& x : hub.Sessions())
    if (x->Id() != good_session->Id()) bad_session = x;
  ASSERT_TRUE(bad_session);

  // Large frames fill the socket buffers of the stalled client quickly.
  std::string blob(64 * 1024, 'x');
  std::atomic<bool> stop{false};
  // The good client must be drained while the main thread sends, or its own queue of 16 could fill
  // up too. The 100 ms limit lets the loop look at stop again even when no frame arrives.
  std::thread reader([&] {
    int got = 0;
    while (!stop) {
      if (good.Receive(100ms)) ++got;
    }
  });
  auto until = Clock::now() + 20s;
  bool dropped = false;
  int sent_good = 0;
  // Each round offers the same frame to both sessions and ends once the stalled one refuses it.
  // The 20 s limit only bounds a failing run.
  while (Clock::now() < until) {
    if (good_session->Send(blob)) ++sent_good;
    if (!bad_session->Send(blob)) {
      dropped = true;
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(dropped);
  EXPECT_TRUE(bad_session->Closed());
  ASSERT_TRUE(hub.WaitCloses(1));
  stop = true;
  // Joined before the main thread calls Receive below, so that one thread at a time reads from
  // this client.
  reader.join();
  // The good client is unharmed.
  EXPECT_FALSE(good_session->Closed());
  ASSERT_TRUE(good.Send("after"));
  std::optional<std::string> m;
  // Blobs still under way arrive ahead of the echo and are skipped. If 5 s pass without a message,
  // m is empty and the comparison below fails.
  while ((m = good.Receive(5s)) && *m == blob) {
  }
  EXPECT_EQ(m, "echo after");
}

TEST(WebSocketTest, OversizedMessageEndsTheSession) {
  Hub hub;
  WsOptions o;
  o.max_message = 1024;
  auto r = std::make_shared<Router>();
  r->WebSocket("/ws", hub.Handlers(o));
  WsServer s(r);
  WsClient c;
  ASSERT_TRUE(c.Connect(s.Port(), "/ws"));
  // 512 bytes is within the limit of 1024, so the message is echoed and comes back as 517 bytes
  // with the prefix.
  ASSERT_TRUE(c.Send(std::string(512, 'a')));
  EXPECT_EQ(c.Receive(), "echo " + std::string(512, 'a'));
  // The result is not checked, since the server may end the connection while the 4096 bytes are
  // still being written.
  c.Send(std::string(4096, 'b'));
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_TRUE(hub.WaitCloses(1));
}

TEST(WebSocketTest, RouterMiddlewareSeesTheUpgradeRequest) {
  Hub hub;
  auto r = std::make_shared<Router>();
  r->Use([](Handler next) -> Handler {
    // next is captured by copy because this lambda outlives the call that made it. Returning
    // without calling next leaves the 401 as the answer, so the upgrade is not reached.
    return [next](Request& req, Response& res) {
      if (req.headers.Get("X-Token") != "let-me-in") {
        res.Set(401, "text/plain", "no");
        return;
      }
      next(req, res);
    };
  });
  r->WebSocket("/ws", hub.Handlers());
  WsServer s(r);

  WsClient denied;
  EXPECT_FALSE(denied.Connect(s.Port(), "/ws"));
  EXPECT_EQ(denied.UpgradeStatus(), 401);

  WsClient::Options o;
  o.headers["X-Token"] = "let-me-in";
  WsClient allowed;
  ASSERT_TRUE(allowed.Connect(s.Port(), "/ws", o)) << allowed.LastError();
  ASSERT_TRUE(allowed.Send("hi"));
  EXPECT_EQ(allowed.Receive(), "echo hi");
}

TEST(WebSocketTest, StoppingTheServerClosesSessions) {
  Hub hub;
  auto r = std::make_shared<Router>();
  r->WebSocket("/ws", hub.Handlers());
  auto s = std::make_unique<WsServer>(r);
  WsClient a, b;
  ASSERT_TRUE(a.Connect(s->Port(), "/ws"));
  ASSERT_TRUE(b.Connect(s->Port(), "/ws"));
  ASSERT_TRUE(hub.WaitOpen(2));
  // Copied before the stop, because on_close empties the Hub's map and these sessions are used
  // again after the server is gone.
  auto sessions = hub.Sessions();
  EXPECT_TRUE(s->Stop());
  // on_close has run for both by the time Serve returns.
  EXPECT_EQ(hub.Closes(), 2);
  EXPECT_TRUE(a.WaitClosed());
  EXPECT_TRUE(b.WaitClosed());
  // 1001 is the WebSocket code for an endpoint that is going away, unlike the 1000 seen when a
  // callback closes the session.
  EXPECT_EQ(a.CloseCode(), 1001);
  s->Destroy();
  // Sessions kept by the application outlive the server harmlessly.
  for (auto& x : sessions) {
    EXPECT_TRUE(x->Closed());
    EXPECT_FALSE(x->Send("gone"));
    x->Close();
  }
}

TEST(WebSocketTest, DestroyingTheServerWithOpenSessions) {
  // A client that never reads does not answer the closing handshake; the
  // server still ends and leaves nothing behind.
  Hub hub;
  auto r = std::make_shared<Router>();
  r->WebSocket("/ws", hub.Handlers());
  auto s = std::make_unique<WsServer>(r);
  WsClient::Options o;
  o.auto_read = false;
  WsClient c;
  ASSERT_TRUE(c.Connect(s->Port(), "/ws", o));
  ASSERT_TRUE(hub.WaitOpen(1));
  // Destroy waits for Serve, so its return is part of the check, and the close count can be read
  // straight afterwards.
  s->Destroy();
  EXPECT_EQ(hub.Closes(), 1);
}

TEST(WebSocketTest, UpgradeFailuresReachTheHook) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> errors;
  WsHandlers h;
  h.on_upgrade_error = [&](const Request& req, const std::string& error) {
    std::lock_guard lock(mu);
    errors.push_back(req.path + " " + error);
    cv.notify_all();
  };
  auto r = std::make_shared<Router>();
  r->WebSocket("/ws", h);
  WsServer s(r);
  struct Case {
    std::string name, request;
  };
  // The WebSocket standard defines version 13, so 99 must be refused even though the third request
  // carries a key.
  const std::vector<Case> cases = {
      {"plain get", "GET /ws HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"no key",
       "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Version: 13\r\n\r\n"},
      {"unknown version",
       "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Version: 99\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto res = testsupport::Fetch(s.Port(), cases[i].request);
    ASSERT_TRUE(res);
    EXPECT_GE(res->status, 400);  // refused with an HTTP error, not switched
    std::unique_lock lock(mu);
    // The hook may run after the HTTP answer has arrived, hence the wait. Errors add up over the
    // cases, so after case i there must be i + 1 of them, one for each request.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return errors.size() == i + 1; }));
    EXPECT_TRUE(errors.back().starts_with("/ws websocket: ")) << errors.back();
  }
}

TEST(WebSocketTest, CallbacksRunWhileBlockingHandlersHoldEveryWorker) {
  std::mutex mu;
  std::condition_variable cv;
  int blocked = 0;
  bool release = false;
  auto r = std::make_shared<Router>();
  // Counts itself and then holds its worker until release is set. The flag stays true, so both
  // requests get through after one notification.
  r->Handle("GET", "/block", [&](Request&, Response&) {
    std::unique_lock lock(mu);
    ++blocked;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  Hub hub;
  r->WebSocket("/ws", hub.Handlers());
  ServerOptions o;
  o.max_workers = 2;
  WsServer s(r, o);
  std::vector<std::future<std::optional<testsupport::RawResponse>>> held;
  for (int i = 0; i < 2; ++i)
    held.push_back(std::async(std::launch::async, [&] {
      return testsupport::Fetch(s.Port(), "GET /block HTTP/1.1\r\nHost: x\r\n\r\n", 30s);
    }));
  {
    // Both workers must be taken before the client connects; with one still free, the test would
    // not show that the upgrade can do without them.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return blocked == 2; }));
  }
  // The upgrade stays on the I/O thread and the callbacks have a pool of
  // their own.
  WsClient c;
  // Stored instead of asserted, because a failed ASSERT would leave the test with release still
  // false and the two handlers still waiting.
  bool connected = c.Connect(s.Port(), "/ws");
  bool echoed = connected && c.Send("hi") && c.Receive() == "echo hi";
  {
    // The block ends before the futures are read, since the handlers need mu to wake up and
    // finish.
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  for (auto& f : held) EXPECT_TRUE(f.get());
  EXPECT_TRUE(connected) << c.LastError();
  EXPECT_TRUE(echoed);
}

}  // namespace
}  // namespace platform::http
