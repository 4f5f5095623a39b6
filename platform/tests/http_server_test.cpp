/*
 * Runs real servers on loopback TCP and talks to them mostly through raw connections, so that
 * framing, time limits and connection closing can be checked byte by byte. RunningServer listens
 * on a port chosen by the system and serves on its own thread; stopping means cancelling its
 * context and then waiting for Serve to return. Handlers run on server threads while the test
 * drives the sockets, so the two sides meet through promises, atomics, or a mutex with a condition
 * variable. Handlers capture those locals by reference, which is why they are declared before the
 * server and outlive it. Long waits such as 10s or 30s are upper bounds for slow machines, not
 * expected durations.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/http.hpp"
#include "platform/http_client.hpp"
#include "platform/timer.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/support.hpp"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using testsupport::Fetch;
using testsupport::RawConn;

// RunningServer serves a router on a free loopback port on its own thread
// until Stop (or destruction) cancels it.
class RunningServer {
 public:
  // Listen runs on the calling thread before Serve starts, so the port is known and clients can
  // connect as soon as the constructor returns. A failed Listen throws, so no half-started object
  // exists.
  explicit RunningServer(std::shared_ptr<Router> r, ServerOptions opts = {})
      : server_(std::move(r), opts), ctx_(Context::WithCancel(Context::Background())) {
    auto l = server_.Listen("127.0.0.1", 0);
    if (!l) throw std::runtime_error(l.error().Message());
    port_ = server_.Port();
    // The task captures this, so the object must stay where it is until Serve has returned; the
    // destructor ensures that by calling Stop before any member is destroyed.
    done_ = std::async(std::launch::async, [this] { return server_.Serve(ctx_); });
  }
  ~RunningServer() { Stop(); }

  int Port() const { return port_; }
  // Stop cancels and waits for Serve; returns its result.
  Expected<void> Stop() {
    ctx_.Cancel();
    // get() empties the future, so a second call finds it invalid and returns the stored result.
    // That lets a test call Stop itself and still have the destructor call it again.
    if (done_.valid()) result_ = done_.get();
    return result_;
  }
  std::future<Expected<void>>& Done() { return done_; }
  // Cancels without waiting, for tests that watch connections while the shutdown is still in
  // progress.
  void Cancel() { ctx_.Cancel(); }

 private:
  Server server_;
  Context ctx_;
  int port_ = 0;
  std::future<Expected<void>> done_;
  Expected<void> result_;
};

// The path goes in verbatim, so callers encode it themselves. The port only fills the Host header,
// which is why tests on an open connection can pass 0. HTTP/1.1 without a Connection header means
// keep-alive.
std::string Get(int port, const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

// Returns a fresh router each time, so a test can add its own routes or middleware before starting
// a server on it.
std::shared_ptr<Router> EchoRouter() {
  auto r = std::make_shared<Router>();
  r->Handle("GET", "/hello/{name}", [](Request& req, Response& res) {
    res.Set(200, "text/plain", "hello " + req.Param("name"));
  });
  r->Handle("POST", "/echo", [](Request& req, Response& res) {
    // Reduced to yes or no, so a test can check that the peer address was filled in without
    // knowing its value.
    res.headers.Set("X-Remote-Set", req.remote_addr.empty() ? "no" : "yes");
    res.Set(200, "application/octet-stream", req.body);
  });
  r->Handle("GET", "/nocontenttype", [](Request&, Response& res) { res.body = "raw"; });
  r->Handle("GET", "/empty", [](Request&, Response& res) { res.status = 204; });
  r->Handle("GET", "/throw", [](Request&, Response&) -> void { throw std::runtime_error("boom"); });
  return r;
}

TEST(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  RunningServer s(EchoRouter());
  RawConn c;
  ASSERT_TRUE(c.Connect(s.Port()));
  for (int i = 0; i < 3; ++i) {
    // The escape has to be decoded on the way: "/hello/w%200" is answered with "hello w 0".
    ASSERT_TRUE(c.Send(Get(s.Port(), "/hello/w%20" + std::to_string(i))));
    auto res = c.ReadResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "hello w " + std::to_string(i));
    // On a kept-open connection the length is what marks the end of one answer and the start of
    // the next.
    EXPECT_EQ(res->Header("content-length"), std::to_string(res->body.size()));
    EXPECT_EQ(res->Header("content-type"), "text/plain");
  }
  // Pipelined requests are answered in order.
  ASSERT_TRUE(c.Send(Get(s.Port(), "/hello/a") + Get(s.Port(), "/hello/b")));
  EXPECT_EQ(c.ReadResponse()->body, "hello a");
  EXPECT_EQ(c.ReadResponse()->body, "hello b");
}

TEST(HttpServerTest, AnswersByTable) {
  RunningServer s(EchoRouter());
  struct Case {
    std::string name, request;
    int status;
    std::string body;
    // True where the connection must end after the answer: unparsable or oversized headers, a
    // handler that threw, HTTP/1.0, or an explicit request to close. A 404, a 405 and a 204 leave
    // it open.
    bool closes;
  };
  // 100 KiB in one header, enough to be refused with 431 before any routing.
  std::string big_header(100 * 1024, 'x');
  // In the chunked row the pieces "abc" (size 3) and "de" (size 2) are joined before the handler
  // sees them, and the zero-size chunk ends the body.
  const std::vector<Case> cases = {
      {"post body", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 200,
       "hello", false},
      {"chunked body",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       200, "abcde", false},
      {"not found", Get(0, "/missing"), 404, "404 page not found\n", false},
      {"method not allowed", "DELETE /echo HTTP/1.1\r\nHost: x\r\n\r\n", 405,
       "Method Not Allowed\n", false},
      {"http/1.0 closes", "GET /hello/x HTTP/1.0\r\n\r\n", 200, "hello x", true},
      {"connection close", "GET /hello/x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200,
       "hello x", true},
      {"malformed", "GARBAGE\r\n\r\n", 400, "", true},
      {"bad header", "GET / HTTP/1.1\r\nHost x\r\n\r\n", 400, "", true},
      {"headers too large", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big_header + "\r\n\r\n", 431,
       "", true},
      {"handler throws", Get(0, "/throw"), 500, "", true},
      {"no content", Get(0, "/empty"), 204, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn;
    ASSERT_TRUE(conn.Connect(s.Port()));
    ASSERT_TRUE(conn.Send(c.request));
    auto res = conn.ReadResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(res->body, c.body);
    }
    if (c.closes) {
      EXPECT_TRUE(conn.WaitClosed(5s));
    } else {
      // A second request on the same connection proves that the first was consumed to its last
      // byte; leftover body bytes would be parsed as the start of this one.
      ASSERT_TRUE(conn.Send(Get(0, "/hello/again")));
      auto again = conn.ReadResponse();
      ASSERT_TRUE(again);
      EXPECT_EQ(again->body, "hello again");
    }
  }
}

TEST(HttpServerTest, NoContentTypeIsAddedWhenTheHandlerSetsNone) {
  RunningServer s(EchoRouter());
  auto res = Fetch(s.Port(), Get(s.Port(), "/nocontenttype"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "raw");
  EXPECT_FALSE(res->headers.count("content-type"));
  EXPECT_EQ(res->Header("content-length"), "3");
}

TEST(HttpServerTest, BodyOverLimitGets413AndServerKeepsServing) {
  ServerOptions o;
  o.body_limit = 1024;
  RunningServer s(EchoRouter(), o);
  std::string body(4096, 'b');
  // The two framings reach the limit differently: a declared length can be refused from the
  // headers, while a chunked body shows its size only as it is read.
  for (bool declared : {true, false}) {
    SCOPED_TRACE(declared ? "content-length" : "chunked");
    RawConn c;
    ASSERT_TRUE(c.Connect(s.Port()));
    std::string req = "POST /echo HTTP/1.1\r\nHost: x\r\n";
    if (declared) {
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    } else {
      char size[16];
      // Chunk sizes are written in hexadecimal, so 4096 bytes are announced as "1000".
      std::snprintf(size, sizeof size, "%zx", body.size());
      req += "Transfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + body +
             "\r\n0\r\n\r\n";
    }
    ASSERT_TRUE(c.Send(req));
    auto res = c.ReadResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
    // The connection has to end, because unread body bytes would otherwise be taken for the next
    // request.
    EXPECT_TRUE(c.WaitClosed(5s));
  }
  // A body at the limit still passes, on a fresh connection.
  std::string ok(1024, 'k');
  auto res = Fetch(s.Port(), "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1024\r\n\r\n" + ok);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, ok);
}

TEST(HttpServerTest, ExpectContinueIsHonoured) {
  RunningServer s(EchoRouter());
  RawConn c;
  ASSERT_TRUE(c.Connect(s.Port()));
  ASSERT_TRUE(c.Send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  // The body is held back until the interim answer arrives. A server that waited for the body
  // first would leave both sides waiting.
  auto cont = c.ReadResponse(5s);
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  ASSERT_TRUE(c.Send("abc"));
  auto res = c.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "abc");
}

TEST(HttpServerTest, ReadTimeoutDropsATruncatedRequest) {
  ServerOptions o;
  // The header limit is shorter than the limit for the whole request, so the client that stalls in
  // its headers and the one that stalls in its body run into different limits.
  o.read_header_timeout = 300ms;
  o.read_timeout = 500ms;
  RunningServer s(EchoRouter(), o);

  RawConn body;  // headers complete, body never finishes
  ASSERT_TRUE(body.Connect(s.Port()));
  ASSERT_TRUE(body.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"));
  RawConn head;  // headers never finish
  ASSERT_TRUE(head.Connect(s.Port()));
  ASSERT_TRUE(head.Send("GET /hello/x HTTP/1.1\r\nHost: x\r\n"));
  RawConn silent;  // connects and says nothing
  ASSERT_TRUE(silent.Connect(s.Port()));

  EXPECT_TRUE(body.WaitClosed(10s));
  EXPECT_TRUE(head.WaitClosed(10s));
  EXPECT_TRUE(silent.WaitClosed(10s));
  // And the server still answers.
  auto res = Fetch(s.Port(), Get(s.Port(), "/hello/y"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "hello y");
}

TEST(HttpServerTest, IdleTimeoutClosesKeepAliveConnection) {
  ServerOptions o;
  o.idle_timeout = 300ms;
  RunningServer s(EchoRouter(), o);
  RawConn c;
  ASSERT_TRUE(c.Connect(s.Port()));
  ASSERT_TRUE(c.Send(Get(s.Port(), "/hello/x")));
  // The answer is read first, because the idle limit concerns a connection that has finished one
  // request and not begun another.
  ASSERT_TRUE(c.ReadResponse());
  EXPECT_TRUE(c.WaitClosed(10s));
}

TEST(HttpServerTest, WriteLimitCountsFromTheEndOfTheHeaders) {
  // The write limit bounds the handler and the write together: an answer
  // that comes later is not sent.
  auto r = EchoRouter();
  r->Handle("GET", "/sleep/{ms}", [](Request& req, Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(req.Param("ms"))));
    res.body = "slept";
  });
  ServerOptions o;
  o.write_timeout = 400ms;
  RunningServer s(r, o);
  RawConn late;
  ASSERT_TRUE(late.Connect(s.Port()));
  ASSERT_TRUE(late.Send(Get(s.Port(), "/sleep/800")));
  // The handler needs 800ms against a limit of 400ms, so the read ends with no response at all.
  // The 10ms request below fits and shows that the server survived.
  EXPECT_FALSE(late.ReadResponse(10s));
  auto res = Fetch(s.Port(), Get(s.Port(), "/sleep/10"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "slept");
}

TEST(HttpServerTest, AbsoluteTargetIsRoutedByItsPath) {
  RunningServer s(EchoRouter());
  // The absolute form carries scheme and host in front of the path. Both are stripped, as is the
  // query, leaving "/hello/abs" to be matched.
  auto res = Fetch(s.Port(), "GET http://example.test/hello/abs?x=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "hello abs");
}

TEST(HttpServerTest, NoLimitsMeansSlowClientsAreWaitedFor) {
  ServerOptions o;  // every time limit turned off explicitly
  o.read_header_timeout = o.read_timeout = o.write_timeout = o.idle_timeout = 0ms;
  RunningServer s(EchoRouter(), o);
  RawConn c;
  ASSERT_TRUE(c.Connect(s.Port()));
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\nabc"));
  // A negative check: for 700ms the half-sent body must not cost the client its connection. The
  // three bytes sent afterwards complete the declared six.
  EXPECT_FALSE(c.WaitClosed(700ms));
  ASSERT_TRUE(c.Send("def"));
  auto res = c.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "abcdef");
}

TEST(HttpServerTest, ConcurrentSlowHandlersDoNotBlockEachOther) {
  // Twenty handlers that only finish when all twenty are inside at once: a
  // server that ran them one by one (or on the I/O thread) would stall.
  constexpr int kN = 20;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  auto r = std::make_shared<Router>();
  r->Handle("GET", "/slow", [&](Request&, Response& res) {
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    // Waiting releases the mutex, which lets the other handlers enter and count themselves. The
    // 20s bound turns a stall into the answer "alone", so the test fails instead of hanging.
    bool all = cv.wait_for(lock, 20s, [&] { return inside >= kN; });
    res.body = all ? "together" : "alone";
  });
  r->Handle("GET", "/fast", [](Request&, Response& res) { res.body = "fast"; });
  ServerOptions o;
  // Far fewer I/O threads than blocked handlers, so handlers running on them would use them up.
  o.io_threads = 2;
  RunningServer s(r, o);
  // Declared after the server: if an assertion returns early, these futures are destroyed first,
  // and a future from std::async waits for its task, so no client outlives the server it uses.
  std::vector<std::future<std::optional<testsupport::RawResponse>>> fs;
  // One short of kN, so these nineteen stay blocked until the last request below raises the count
  // to twenty and wakes them all.
  for (int i = 0; i < kN - 1; ++i)
    fs.push_back(std::async(std::launch::async,
                            [&] { return Fetch(s.Port(), Get(s.Port(), "/slow"), 30s); }));
  {
    // While nineteen handlers block, other requests are still answered.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return inside >= kN - 1; }));
  }
  auto fast = Fetch(s.Port(), Get(s.Port(), "/fast"));
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->body, "fast");
  fs.push_back(
      std::async(std::launch::async, [&] { return Fetch(s.Port(), Get(s.Port(), "/slow"), 30s); }));
  for (auto& f : fs) {
    auto res = f.get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "together");
  }
}

TEST(HttpServerTest, ListenOnATakenPortFails) {
  RunningServer s(EchoRouter());
  Server other(EchoRouter());
  auto r = other.Listen("127.0.0.1", s.Port());
  // Listen reports failure through its return value. The message is compared whole, so its form of
  // operation, address, failing call and system error text is part of what is being fixed here.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "listen tcp 127.0.0.1:" + std::to_string(s.Port()) + ": bind: Address already in use");
  Server bad(EchoRouter());
  auto b = bad.Listen("203.0.113.7", 0);  // not an address of this machine
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "listen tcp 203.0.113.7:0: bind: Cannot assign requested address");
}

TEST(HttpServerTest, ServeWithoutListenFails) {
  Server s(EchoRouter());
  // The background context is never cancelled, so Serve has to return an error at once; waiting
  // for a stop would hang the test.
  EXPECT_FALSE(s.Serve(Context::Background()));
}

TEST(HttpServerTest, GracefulShutdownFinishesRequestsAndClosesIdleConnections) {
  std::promise<void> entered;
  std::atomic<bool> finished{false};
  auto r = std::make_shared<Router>();
  r->Handle("GET", "/slow", [&](Request&, Response& res) {
    // A promise can be set only once, so this route may be requested a single time per test.
    entered.set_value();
    std::this_thread::sleep_for(600ms);
    finished = true;
    res.body = "done";
  });
  r->Handle("GET", "/quick", [](Request&, Response& res) { res.body = "quick"; });
  RunningServer s(r);

  RawConn idle;  // served once, now idle in keep-alive
  ASSERT_TRUE(idle.Connect(s.Port()));
  ASSERT_TRUE(idle.Send(Get(s.Port(), "/quick")));
  ASSERT_TRUE(idle.ReadResponse());

  RawConn slow;
  ASSERT_TRUE(slow.Connect(s.Port()));
  ASSERT_TRUE(slow.Send(Get(s.Port(), "/slow")));
  // Cancelling before the handler has started could end the connection with the request still
  // unread, which would test something else.
  entered.get_future().wait();

  // Only Cancel, because Stop would block until Serve returned, and the idle connection could not
  // be watched while the slow handler is still running.
  s.Cancel();
  // The idle connection closes at once, the slow one gets its answer.
  EXPECT_TRUE(idle.WaitClosed(3s));
  auto res = slow.ReadResponse(5s);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "done");
  EXPECT_EQ(res->Header("connection"), "close");
  EXPECT_TRUE(slow.WaitClosed(3s));
  // A stop by cancellation counts as success, not as an error.
  EXPECT_TRUE(s.Stop());
  EXPECT_TRUE(finished);
  // The listener is gone.
  RawConn after;
  EXPECT_FALSE(after.Connect(s.Port(), 1s));
}

TEST(HttpServerTest, ShutdownDeadlineCutsOffHungHandlers) {
  std::promise<void> entered;
  std::atomic<bool> release{false};
  auto r = std::make_shared<Router>();
  r->Handle("GET", "/hang", [&](Request&, Response&) {
    entered.set_value();
    while (!release) std::this_thread::sleep_for(10ms);
  });
  ServerOptions o;
  o.shutdown_timeout = 300ms;
  // Held by pointer so that the test decides when it is destroyed. That must come after release is
  // set, since destruction waits for the worker and the handler loops until then.
  auto server = std::make_unique<RunningServer>(r, o);
  RawConn c;
  ASSERT_TRUE(c.Connect(server->Port()));
  ASSERT_TRUE(c.Send(Get(server->Port(), "/hang")));
  entered.get_future().wait();
  auto start = Clock::now();
  EXPECT_TRUE(server->Stop());
  // The shutdown limit is 300ms, so even a very slow machine stays far below this bound.
  EXPECT_LT(Clock::now() - start, 30s);  // it returns although the handler still runs
  EXPECT_TRUE(c.WaitClosed(5s));
  release = true;
  server.reset();  // joins the worker that ran the handler
}

TEST(HttpServerTest, ContextDeadlineStopsServe) {
  Server s(EchoRouter());
  ASSERT_TRUE(s.Listen("127.0.0.1", 0));
  auto ctx = Context::WithTimeout(Context::Background(), 200ms);
  // Serve runs on the test's own thread and nothing cancels it, so only the 200ms deadline can end
  // it. Running into that deadline is a normal stop and returns success.
  EXPECT_TRUE(s.Serve(ctx));
}

TEST(HttpServerTest, RouterMiddlewareSeesEveryRequest) {
  auto r = EchoRouter();
  std::atomic<int> seen{0};
  r->Use([&](Handler next) -> Handler {
    // next is a parameter of the outer lambda and would dangle if captured by reference, so it is
    // copied. The counter belongs to the test and is atomic because requests may be handled on
    // different threads.
    return [&, next](Request& req, Response& res) {
      ++seen;
      // Set before next, and still present on the 404 for "/missing".
      res.headers.Set("X-Seen", req.path);
      next(req, res);
    };
  });
  RunningServer s(r);
  for (std::string p : {"/hello/a", "/missing"}) {
    auto res = Fetch(s.Port(), Get(s.Port(), p));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->Header("x-seen"), p);
  }
  EXPECT_EQ(seen, 2);
}

TEST(HttpServerTest, ClientAndServerTogether) {
  auto r = EchoRouter();
  r->Handle("GET", "/auth", [](Request& req, Response& res) {
    auto a = ParseBasicAuth(req.headers.Get("Authorization"));
    res.Set(200, "text/plain", a ? a->first + "/" + a->second : "none");
  });
  RunningServer s(r);
  std::string base = "http://127.0.0.1:" + std::to_string(s.Port());

  ClientRequest post;
  post.method = "POST";
  post.url = base + "/echo";
  post.body = "payload";
  auto res = Do(Context::Background(), post);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "payload");
  EXPECT_EQ(res->headers.Get("X-Remote-Set"), "yes");

  ClientRequest auth;
  auth.url = base + "/auth";
  // The colon inside the password checks that both sides split the credentials at the first colon
  // only.
  auth.basic_auth = std::make_pair("admin", "pa:ss");
  res = Do(Context::Background(), auth);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "admin/pa:ss");

  ClientRequest cut;
  cut.method = "POST";
  cut.url = base + "/echo";
  cut.body = std::string(100000, 'z');
  // A smaller limit than the 100000 bytes echoed back: the client keeps the first 1000 and reports
  // success, not an error.
  cut.max_body = 1000;
  res = Do(Context::Background(), cut);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, std::string(1000, 'z'));

  // Qualified because the Get helper above, in the unnamed namespace, hides the library function
  // of the same name. A 404 is an ordinary response here, so the result still tests true.
  res = http::Get(Context::Background(), base + "/missing", 5s);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

TEST(HttpServerTest, DefaultsLimitSlowClients) {
  // The defaults every server starts with: a slow client is cut off unless
  // a program asks for no limit.
  ServerOptions d;
  EXPECT_EQ(d.read_header_timeout, 10s);
  EXPECT_EQ(d.read_timeout, 30s);
  // Zero means no limit, so by default a handler may take as long as it needs.
  EXPECT_EQ(d.write_timeout, 0ms);
  EXPECT_EQ(d.idle_timeout, 60s);
  EXPECT_EQ(d.max_connections, 1024u);

  // A client that sends half a request header and stops is cut off by the
  // header limit alone.
  ServerOptions o;
  o.read_header_timeout = 300ms;
  o.read_timeout = 0ms;
  RunningServer s(EchoRouter(), o);
  RawConn half;
  ASSERT_TRUE(half.Connect(s.Port()));
  ASSERT_TRUE(half.Send("GET /hello/x HTTP/1.1\r\nHo"));
  EXPECT_TRUE(half.WaitClosed(10s));
}

TEST(HttpServerTest, RequestContextEndsWhenServingStops) {
  // The shutdown deadline is long: only a cancelled context lets the
  // handler answer before it.
  std::promise<void> entered;
  auto r = std::make_shared<Router>();
  r->Handle("GET", "/wait", [&](Request& req, Response& res) {
    entered.set_value();
    // Blocks until the request's context ends. Stopping the server is what ends it, and the error
    // text then becomes the body.
    req.ctx.Wait();
    res.body = req.ctx.Err() ? req.ctx.Err()->Message() : "alive";
  });
  ServerOptions o;
  // Longer than the 30s the client waits for its answer, so a server that only relied on this
  // deadline would fail the read below.
  o.shutdown_timeout = 60s;
  RunningServer s(r, o);
  RawConn c;
  ASSERT_TRUE(c.Connect(s.Port()));
  ASSERT_TRUE(c.Send(Get(s.Port(), "/wait")));
  entered.get_future().wait();
  // Stop waits for Serve, and Serve waits for the handler, so it runs on another thread while this
  // one reads the answer.
  auto stopped = std::async(std::launch::async, [&] { return s.Stop(); });
  auto res = c.ReadResponse(30s);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "context canceled");
  EXPECT_TRUE(stopped.get());
}

TEST(HttpServerTest, ConnectionsBeyondTheCapAreClosed) {
  ServerOptions o;
  o.max_connections = 2;
  RunningServer s(EchoRouter(), o);
  RawConn a, b;
  for (RawConn* c : {&a, &b}) {
    ASSERT_TRUE(c->Connect(s.Port()));
    ASSERT_TRUE(c->Send(Get(s.Port(), "/hello/in")));
    // Reading an answer proves that the connection was accepted and counted. Both then stay open
    // in keep-alive and hold the two places.
    ASSERT_TRUE(c->ReadResponse());
  }
  RawConn over;
  // The connection itself succeeds even above the cap; the refusal shows only as the server
  // closing it.
  ASSERT_TRUE(over.Connect(s.Port()));
  EXPECT_TRUE(over.WaitClosed(10s));
  // A connection that ends gives its place back.
  a.Close();
  std::optional<testsupport::RawResponse> res;
  // The server learns of the closed connection at some later moment, so early attempts may still
  // be refused. Each round uses a new connection, and the first answer ends the loop.
  for (int i = 0; i < 200 && !res; ++i) {
    RawConn again;
    if (again.Connect(s.Port()) && again.Send(Get(s.Port(), "/hello/back")))
      res = again.ReadResponse(2s);
  }
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "hello back");
}

TEST(HttpServerTest, EmptyHostListensOnIPv4AndIPv6) {
  Server server(EchoRouter());
  ASSERT_TRUE(server.Listen("", 0));
  auto ctx = Context::WithCancel(Context::Background());
  auto done = std::async(std::launch::async, [&] { return server.Serve(ctx); });
  auto res = Fetch(server.Port(), Get(server.Port(), "/hello/v4"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "hello v4");
  ClientRequest v6;
  v6.url = "http://[::1]:" + std::to_string(server.Port()) + "/hello/v6";
  auto r6 = Do(Context::Background(), v6);
  // Cancelled before the IPv6 result is examined, so Serve ends and is waited for whether the test
  // goes on to pass, fail or skip.
  ctx.Cancel();
  EXPECT_TRUE(done.get());
  // A machine without an IPv6 route says nothing about the server, so only that error skips the
  // test; others fail it below.
  if (!r6 && r6.error().Message().find("unreachable") != std::string::npos)
    GTEST_SKIP() << "no IPv6 loopback here: " << r6.error().Message();
  ASSERT_TRUE(r6) << r6.error().Message();
  EXPECT_EQ(r6->body, "hello v6");
}

// A pool of two workers, both held by blocking handlers: inline and async
// routes still answer, because they never wait for a worker.
TEST(HttpServerTest, InlineAndAsyncRoutesDoNotWaitForWorkers) {
  std::mutex mu;
  std::condition_variable cv;
  int blocked = 0;
  bool release = false;
  auto r = std::make_shared<Router>();
  r->Handle("GET", "/block", [&](Request&, Response& res) {
    std::unique_lock lock(mu);
    ++blocked;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    res.body = "released";
  });
  r->GetInline("/ping", [](Request&, Response& res) { res.Set(200, "text/plain", "pong"); });
  auto& g = r->Group();
  g.Use([](Handler next) -> Handler {
    return [next](Request& req, Response& res) {
      res.headers.Set("X-Group", "yes");
      // A group can refuse an async route too: returning without next means the handler never
      // runs, no timer is started, and the 403 set here is the answer.
      if (req.HasQuery("deny")) {
        res.status = 403;
        res.body = "denied";
        return;
      }
      next(req, res);
    };
  });
  g.HandleAsync("GET", "/later/{ms}", [](Request& req, Reply reply) {
    // Parsed before the timer is set, so the callback needs nothing from req once the handler has
    // returned.
    auto ms = std::chrono::milliseconds(std::stoi(req.Param("ms")));
    AfterFunc(ms, [reply] {
      Response res;
      res.Set(201, "text/plain", "later");
      reply(res);
      reply(Response{});  // only the first reply counts
    });
  });
  ServerOptions o;
  // With three requests to "/block", two occupy both workers and the third has to queue.
  o.max_workers = 2;
  RunningServer s(r, o);

  std::vector<std::future<std::optional<testsupport::RawResponse>>> held;
  for (int i = 0; i < 3; ++i)
    held.push_back(std::async(std::launch::async,
                              [&] { return Fetch(s.Port(), Get(s.Port(), "/block"), 30s); }));
  {
    std::unique_lock lock(mu);
    // Until both workers are known to be held, a quick "/ping" would prove nothing.
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return blocked == 2; }));
  }
  auto ping = Fetch(s.Port(), Get(s.Port(), "/ping"));
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->body, "pong");
  auto later = Fetch(s.Port(), Get(s.Port(), "/later/20"));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, 201);
  EXPECT_EQ(later->body, "later");
  EXPECT_EQ(later->Header("x-group"), "yes");  // set by the middleware before next
  auto denied = Fetch(s.Port(), Get(s.Port(), "/later/0?deny=1"));
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 403);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(blocked, 2);  // the third blocking request still waits for a worker
    // Changed under the mutex so no waiter misses it. It stays true, so the queued third request
    // passes straight through once a worker is free.
    release = true;
    cv.notify_all();
  }
  for (auto& f : held) {
    auto res = f.get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "released");
  }
}

TEST(HttpServerTest, AMissingReplyIsBoundedByTheLimitsAndTheStop) {
  std::mutex mu;
  // Keeping the replies leaves their requests unanswered, and lets them be called after the
  // servers are gone.
  std::vector<Reply> kept;
  auto r = std::make_shared<Router>();
  r->HandleAsync("GET", "/never", [&](Request&, Reply reply) {
    std::lock_guard lock(mu);
    kept.push_back(std::move(reply));
  });
  {
    ServerOptions o;
    // In this first part the write limit alone has to end the wait for an answer.
    o.write_timeout = 200ms;
    RunningServer s(r, o);
    RawConn c;
    ASSERT_TRUE(c.Connect(s.Port()));
    ASSERT_TRUE(c.Send(Get(s.Port(), "/never")));
    EXPECT_TRUE(c.WaitClosed(10s));
  }
  ServerOptions quick;
  // The second server keeps the default write limit of zero, so here only the stop and its 300ms
  // deadline can end the wait.
  quick.shutdown_timeout = 300ms;
  auto server = std::make_unique<RunningServer>(r, quick);
  RawConn c;
  ASSERT_TRUE(c.Connect(server->Port()));
  ASSERT_TRUE(c.Send(Get(server->Port(), "/never")));
  // Polls for up to 500 times 10ms. Two replies are expected, one from the first server and one
  // from this one; stopping earlier could cut off the request before its handler ran.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mu);
      if (kept.size() == 2) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(server->Stop());
  EXPECT_TRUE(c.WaitClosed(10s));
  // Destroyed before the replies are used, so both calls below reach for a server that no longer
  // exists.
  server.reset();
  // Replies that come after the server is gone go nowhere.
  std::lock_guard lock(mu);
  ASSERT_EQ(kept.size(), 2u);
  for (auto& reply : kept) reply(Response{});
}

}  // namespace
}  // namespace platform::http
