// HTTP/1.1 and WebSocket server. One io_context runs the accept loop and one
// coroutine per connection, each on its own strand; handlers and WebSocket
// callbacks run on a worker pool so they may block. Graceful shutdown closes
// the listener, closes idle connections, waits for requests in progress up to
// the deadline, then closes what is left, WebSocket sessions included.

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "platform/http.hpp"
#include "platform/http_internal.hpp"
#include "platform/log.hpp"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
using Strand = asio::strand<asio::io_context::executor_type>;

// WorkerPool runs blocking work off the I/O threads. It starts a thread when
// every existing one is busy (up to the cap), lets threads idle for a while
// before they end, and on Stop runs what is queued and joins every thread.
class WorkerPool {
 public:
  explicit WorkerPool(size_t max) : max_(max == 0 ? 1 : max) {}
  ~WorkerPool() { Stop(); }

  void Submit(std::move_only_function<void()> fn) {
    std::unique_lock lock(mu_);
    if (stopped_) {
      // Only reachable during teardown; running inline keeps the promise that
      // every submitted function runs once.
      lock.unlock();
      fn();
      return;
    }
    ReapLocked();
    queue_.push_back(std::move(fn));
    if (queue_.size() > idle_ && live_ < max_) {
      ++live_;
      threads_.emplace_back([this] { Loop(); });
    } else {
      cv_.notify_one();
    }
  }

  void Stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    // Threads may still add work (a WebSocket close callback), so join until
    // no thread is left.
    for (;;) {
      {
        std::lock_guard lock(mu_);
        threads.swap(threads_);
        if (threads.empty()) {
          stopped_ = true;
          return;
        }
      }
      for (auto& t : threads)
        if (t.joinable()) t.join();
      threads.clear();
    }
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!queue_.empty()) {
        auto fn = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        fn();
        fn = nullptr;
        lock.lock();
        continue;
      }
      if (stopping_) break;
      ++idle_;
      bool woke = cv_.wait_for(lock, std::chrono::seconds(30),
                               [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke && live_ > 1) break;
    }
    --live_;
    finished_.push_back(std::this_thread::get_id());
  }

  void ReapLocked() {
    // Join threads that ended after idling; they have left Loop already or
    // are about to. The lock is released while joining.
    if (finished_.empty()) return;
    std::vector<std::thread> done;
    for (auto id : finished_) {
      auto it = std::find_if(threads_.begin(), threads_.end(),
                             [&](const std::thread& t) { return t.get_id() == id; });
      if (it != threads_.end()) {
        done.push_back(std::move(*it));
        threads_.erase(it);
      }
    }
    finished_.clear();
    mu_.unlock();
    for (auto& t : done) t.join();
    mu_.lock();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> finished_;
  size_t idle_ = 0;
  size_t live_ = 0;
  size_t max_;
  bool stopping_ = false;
  bool stopped_ = false;
};

// RunOnPool is an asynchronous operation that runs fn on the pool and
// completes on the caller's executor.
template <typename Token>
auto RunOnPool(WorkerPool& pool, std::move_only_function<void()> fn, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [&pool](auto handler, std::move_only_function<void()> f) {
        pool.Submit([h = std::move(handler), f = std::move(f)]() mutable {
          f();
          auto ex = asio::get_associated_executor(h);
          asio::post(ex, std::move(h));
        });
      },
      token, std::move(fn));
}

void LogException(std::string_view what, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    log::Error(what, {{"error", x.what()}});
  } catch (...) {
    log::Error(what, {{"error", "unknown exception"}});
  }
}

std::string EndpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

std::string HttpDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::atomic<uint64_t> g_ws_ids{0};

}  // namespace

struct HttpConn;
struct WsConn;
class WsHandle;

struct Server::Impl {
  // The io_context is declared first so it is destroyed last: sockets,
  // timers and suspended coroutines belong to it.
  asio::io_context ioc;
  std::shared_ptr<Router> router;
  ServerOptions opts;
  Strand accept_strand;
  tcp::acceptor acceptor;
  std::string addr;
  int port = 0;
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<HttpConn>> conns;
  std::set<std::shared_ptr<WsConn>> ws_conns;
  size_t ws_callbacks = 0;  // sessions whose on_close has not finished yet
  bool ws_closing = false;  // no new sessions once set
  bool cancel_requested = false;
  std::optional<Error> accept_error;

  WorkerPool pool;

  Impl(std::shared_ptr<Router> r, ServerOptions o)
      : ioc(o.io_threads > 0 ? o.io_threads : 1),
        router(std::move(r)),
        opts(o),
        accept_strand(asio::make_strand(ioc)),
        acceptor(accept_strand),
        pool(o.max_workers) {}
  ~Impl();

  asio::awaitable<void> AcceptLoop();
  asio::awaitable<void> ServeConn(std::shared_ptr<HttpConn> c);
  asio::awaitable<void> Upgrade(std::shared_ptr<HttpConn> c,
                                bhttp::request<bhttp::string_body> breq, Request req,
                                std::shared_ptr<const WsHandlers> handlers);
  void Shutdown();
  void CloseSessions(bool hard);
  template <typename Pred>
  bool WaitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point until, Pred pred) {
    return cv.wait_until(lock, until, pred);
  }
};

// ---- HTTP connection ----

struct HttpConn {
  explicit HttpConn(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  std::string remote;
  bool idle = true;       // waiting for the first byte of a request (strand only)
  bool upgraded = false;  // the stream now belongs to a WebSocket session
};

namespace {

void SetDeadline(beast::tcp_stream& s, std::optional<Clock::time_point> t) {
  if (t)
    s.expires_at(*t);
  else
    s.expires_never();
}

std::optional<Clock::time_point> Earliest(Clock::time_point start, std::chrono::milliseconds a,
                                          std::chrono::milliseconds b) {
  std::optional<Clock::time_point> out;
  if (a.count() > 0) out = start + a;
  if (b.count() > 0 && (!out || start + b < *out)) out = start + b;
  return out;
}

bhttp::response<bhttp::string_body> ToBeast(Response& res, unsigned version, bool keep_alive) {
  bhttp::response<bhttp::string_body> out;
  out.version(version);
  out.result(static_cast<unsigned>(res.status > 0 ? res.status : 200));
  for (auto& [k, v] : res.headers.All()) {
    if (beast::iequals(k, "Content-Length") || beast::iequals(k, "Transfer-Encoding") ||
        beast::iequals(k, "Connection"))
      continue;
    out.insert(k, v);
  }
  if (!res.headers.Has("Date")) out.set(bhttp::field::date, HttpDate());
  unsigned code = out.result_int();
  if (code < 200 || code == 204 || code == 304) {
    res.body.clear();  // these answers carry no body
  }
  out.body() = std::move(res.body);
  out.keep_alive(keep_alive);
  out.prepare_payload();
  return out;
}

Response PlainError(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::to_string(status) + " " + std::string(text);
  return r;
}

// Lingering close: stop sending, read what the peer still sends for a
// moment, so that an answer written before the rest of a large body was read
// is not destroyed by a reset.
asio::awaitable<void> LingerClose(beast::tcp_stream& s) {
  beast::error_code ec;
  s.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    s.expires_after(std::chrono::milliseconds(500));
    std::vector<char> sink(16 * 1024);
    size_t total = 0;
    while (total < (1u << 20)) {
      auto [e, n] = co_await s.async_read_some(asio::buffer(sink), kNoThrow);
      if (e) break;
      total += n;
    }
  }
  s.close();
}

bool IsParseError(const beast::error_code& ec) {
  if (ec.category() != beast::error_code(bhttp::error::end_of_stream).category()) return false;
  return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
         ec != bhttp::error::need_more && ec != bhttp::error::need_buffer;
}

}  // namespace

asio::awaitable<void> Server::Impl::ServeConn(std::shared_ptr<HttpConn> c) {
  auto unregister = [this, &c] {
    std::lock_guard lock(mu);
    conns.erase(c);
    cv.notify_all();
  };
  try {
    beast::error_code ec;
    auto ep = c->stream.socket().remote_endpoint(ec);
    if (!ec) c->remote = EndpointText(ep);
    beast::flat_buffer buf;
    auto start = Clock::now();
    bool first = true;
    std::optional<Response> fatal;  // an error answer that ends the connection
    for (;;) {
      if (buf.size() == 0) {
        // Idle: waiting for the next request. Shutdown closes connections in
        // this state.
        c->idle = true;
        if (stopping) break;
        if (first) {
          SetDeadline(c->stream, Earliest(start, opts.read_header_timeout, opts.read_timeout));
        } else {
          auto idle = opts.idle_timeout.count() > 0 ? opts.idle_timeout : opts.read_timeout;
          SetDeadline(c->stream, Earliest(Clock::now(), idle, std::chrono::milliseconds(0)));
        }
        auto [e, n] = co_await c->stream.async_read_some(buf.prepare(4096), kNoThrow);
        c->idle = false;
        if (e) break;
        buf.commit(n);
        if (!first) start = Clock::now();
      }
      c->idle = false;
      first = false;

      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<uint32_t>(std::min<size_t>(opts.header_limit, UINT32_MAX)));
      parser.body_limit(opts.body_limit);
      SetDeadline(c->stream, Earliest(start, opts.read_header_timeout, opts.read_timeout));
      auto [he, hn] = co_await bhttp::async_read_header(c->stream, buf, parser, kNoThrow);
      (void)hn;
      if (he) {
        if (he == bhttp::error::header_limit)
          fatal = PlainError(431, "Request Header Fields Too Large");
        else if (he == bhttp::error::body_limit)
          fatal = PlainError(413, "Request Entity Too Large");
        else if (IsParseError(he))
          fatal = PlainError(400, "Bad Request");
        break;
      }
      // The write limit runs from the end of the request headers, so it
      // bounds the handler's time and the write together: an answer later
      // than that is not sent and the connection closes.
      auto write_deadline =
          Earliest(Clock::now(), opts.write_timeout, std::chrono::milliseconds(0));
      if (!parser.is_done()) {
        auto expect = parser.get()[bhttp::field::expect];
        if (beast::iequals(expect, "100-continue")) {
          SetDeadline(c->stream, write_deadline);
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          auto [we, wn] = co_await asio::async_write(c->stream, asio::buffer(kContinue), kNoThrow);
          (void)wn;
          if (we) break;
        }
        SetDeadline(c->stream, Earliest(start, opts.read_timeout, std::chrono::milliseconds(0)));
        auto [be, bn] = co_await bhttp::async_read(c->stream, buf, parser, kNoThrow);
        (void)bn;
        if (be) {
          if (be == bhttp::error::body_limit)
            fatal = PlainError(413, "Request Entity Too Large");
          else if (IsParseError(be))
            fatal = PlainError(400, "Bad Request");
          break;
        }
      }

      auto breq = parser.release();
      Request req;
      req.method = std::string(breq.method_string());
      req.target = std::string(breq.target());
      if (!internal::SplitTarget(req)) {
        fatal = PlainError(400, "Bad Request");
        break;
      }
      for (const auto& f : breq) req.headers.Add(f.name_string(), f.value());
      req.body = std::move(breq.body());
      req.remote_addr = c->remote;
      bool keep_alive = breq.keep_alive();
      bool upgrade = internal::IsWebSocketUpgrade(req);

      Response res;
      std::shared_ptr<const WsHandlers> ws;
      bool failed = false;
      c->stream.expires_never();
      co_await RunOnPool(
          pool,
          [&] {
            try {
              internal::DispatchRoute(*router, req, res, upgrade ? &ws : nullptr);
            } catch (const std::exception& e) {
              failed = true;
              log::Error("http: panic serving", {{"remote", req.remote_addr}, {"error", e.what()}});
            } catch (...) {
              failed = true;
              log::Error("http: panic serving", {{"remote", req.remote_addr}});
            }
          },
          asio::use_awaitable);
      if (failed) {
        fatal = PlainError(500, "Internal Server Error");
        break;
      }
      if (ws) {
        unregister();
        co_await Upgrade(c, std::move(breq), std::move(req), std::move(ws));
        co_return;
      }

      keep_alive = keep_alive && !stopping;
      if (write_deadline && Clock::now() >= *write_deadline) break;
      auto out = ToBeast(res, breq.version(), keep_alive);
      SetDeadline(c->stream, write_deadline);
      auto [we, wn] = co_await bhttp::async_write(c->stream, out, kNoThrow);
      (void)wn;
      if (we || !keep_alive || stopping) break;
    }
    if (fatal && c->stream.socket().is_open()) {
      auto out = ToBeast(*fatal, 11, false);
      SetDeadline(c->stream, Clock::now() + std::chrono::seconds(5));
      auto [we, wn] = co_await bhttp::async_write(c->stream, out, kNoThrow);
      (void)we;
      (void)wn;
      co_await LingerClose(c->stream);
    } else {
      beast::error_code ignored;
      c->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      c->stream.close();
    }
  } catch (const std::exception& e) {
    log::Error("http: connection failed", {{"remote", c->remote}, {"error", e.what()}});
    c->stream.close();
  }
  unregister();
}

asio::awaitable<void> Server::Impl::AcceptLoop() {
  int backoff_ms = 0;
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(asio::make_strand(ioc), kNoThrow);
    if (ec) {
      if (stopping) co_return;
      // Running out of descriptors or a connection reset before accept are
      // passing conditions: wait a little and go on, as long-lived servers do.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
          ec == asio::error::interrupted || ec.value() == ENFILE || ec.value() == EPROTO) {
        backoff_ms = backoff_ms == 0 ? 5 : std::min(backoff_ms * 2, 1000);
        asio::steady_timer t(accept_strand, std::chrono::milliseconds(backoff_ms));
        co_await t.async_wait(kNoThrow);
        continue;
      }
      std::lock_guard lock(mu);
      accept_error = Error("accept tcp " + addr + ": " + ec.message());
      cv.notify_all();
      co_return;
    }
    backoff_ms = 0;
    auto c = std::make_shared<HttpConn>(tcp::socket(std::move(sock)));
    {
      std::lock_guard lock(mu);
      if (stopping) co_return;
      conns.insert(c);
    }
    auto ex = c->stream.get_executor();
    asio::co_spawn(ex, ServeConn(std::move(c)),
                   [](std::exception_ptr e) { LogException("http: connection failed", e); });
  }
}

// ---- WebSocket sessions ----

// WsHandle is the session object handed to the application. It owns the
// thread-safe part: the closed flag, the count of queued frames and the
// per-session callback queue. It never touches the io_context once closed,
// so an application may keep it after the server is gone.
class WsHandle : public WsSession, public std::enable_shared_from_this<WsHandle> {
 public:
  WsHandle(std::weak_ptr<WsConn> conn, std::string remote, WsOptions opts, WorkerPool* pool)
      : conn_(std::move(conn)),
        remote_(std::move(remote)),
        opts_(opts),
        pool_(pool),
        id_(++g_ws_ids) {}

  bool Send(std::string text) override;
  void Close() override;
  bool Closed() const override {
    std::lock_guard lock(mu_);
    return closed_;
  }
  const std::string& RemoteAddr() const override { return remote_; }
  uint64_t Id() const override { return id_; }

  // MarkClosed makes Send and Close no-ops; true when it was open.
  bool MarkClosed() {
    std::lock_guard lock(mu_);
    bool was = !closed_;
    closed_ = true;
    return was;
  }
  void Dequeued() {
    std::lock_guard lock(mu_);
    if (queued_ > 0) --queued_;
  }

  // Callback runs fn on the pool after every callback queued before it.
  void Callback(std::move_only_function<void()> fn) {
    {
      std::lock_guard lock(cb_mu_);
      callbacks_.push_back(std::move(fn));
      if (cb_running_) return;
      cb_running_ = true;
    }
    pool_->Submit([self = shared_from_this()] { self->DrainCallbacks(); });
  }

 private:
  void DrainCallbacks() {
    for (;;) {
      std::move_only_function<void()> fn;
      {
        std::lock_guard lock(cb_mu_);
        if (callbacks_.empty()) {
          cb_running_ = false;
          return;
        }
        fn = std::move(callbacks_.front());
        callbacks_.pop_front();
      }
      try {
        fn();
      } catch (const std::exception& e) {
        log::Error("websocket: callback failed", {{"remote", remote_}, {"error", e.what()}});
      } catch (...) {
        log::Error("websocket: callback failed", {{"remote", remote_}});
      }
    }
  }

  std::weak_ptr<WsConn> conn_;
  const std::string remote_;
  const WsOptions opts_;
  WorkerPool* pool_;
  const uint64_t id_;

  mutable std::mutex mu_;
  bool closed_ = false;
  size_t queued_ = 0;

  std::mutex cb_mu_;
  std::deque<std::move_only_function<void()>> callbacks_;
  bool cb_running_ = false;
};

// WsConn owns the WebSocket stream and everything that runs on its strand:
// the outgoing queue, the writer, the ping and read-timeout timers.
struct WsConn : std::enable_shared_from_this<WsConn> {
  enum class Kind { kText, kPing, kClose };
  struct Out {
    Kind kind;
    std::string text;
    websocket::close_code code = websocket::close_code::normal;
  };

  WsConn(beast::tcp_stream s, std::shared_ptr<const WsHandlers> h, Request r)
      : ws(std::move(s)),
        handlers(std::move(h)),
        req(std::move(r)),
        read_timer(ws.get_executor()),
        ping_timer(ws.get_executor()),
        write_timer(ws.get_executor()) {}

  websocket::stream<beast::tcp_stream> ws;
  std::shared_ptr<const WsHandlers> handlers;
  Request req;
  std::shared_ptr<WsHandle> handle;
  asio::steady_timer read_timer;
  asio::steady_timer ping_timer;
  asio::steady_timer write_timer;

  // Strand-only state.
  std::deque<Out> outq;
  bool writing = false;
  bool close_sent = false;
  bool ended = false;
  Clock::time_point last_rx = Clock::now();

  const WsOptions& opts() const { return handlers->options; }

  void Enqueue(Out o) {
    if (ended || close_sent) return;
    outq.push_back(std::move(o));
    if (writing) return;
    writing = true;
    asio::co_spawn(ws.get_executor(), WriteLoop(shared_from_this()),
                   [](std::exception_ptr e) { LogException("websocket: writer failed", e); });
  }

  // Drop ends the session without a closing handshake.
  void Drop() {
    handle->MarkClosed();
    beast::get_lowest_layer(ws).close();
    read_timer.cancel();
    ping_timer.cancel();
    write_timer.cancel();
  }

  static asio::awaitable<void> WriteLoop(std::shared_ptr<WsConn> self) {
    while (!self->outq.empty() && !self->ended && !self->close_sent) {
      Out o = std::move(self->outq.front());
      self->outq.pop_front();
      if (self->opts().write_timeout.count() > 0) {
        self->write_timer.expires_after(self->opts().write_timeout);
        self->write_timer.async_wait([w = std::weak_ptr<WsConn>(self)](beast::error_code ec) {
          if (ec) return;
          if (auto c = w.lock()) c->Drop();
        });
      }
      beast::error_code ec;
      switch (o.kind) {
        case Kind::kText: {
          auto [e, n] = co_await self->ws.async_write(asio::buffer(o.text), kNoThrow);
          (void)n;
          ec = e;
          self->handle->Dequeued();
          break;
        }
        case Kind::kPing: {
          auto [e] = co_await self->ws.async_ping({}, kNoThrow);
          ec = e;
          break;
        }
        case Kind::kClose: {
          self->close_sent = true;
          auto [e] = co_await self->ws.async_close(o.code, kNoThrow);
          ec = e;
          break;
        }
      }
      self->write_timer.cancel();
      if (ec) {
        self->Drop();
        break;
      }
      if (o.kind == Kind::kClose) {
        // The peer has this long to answer the close frame; the read loop
        // ends the session when it does.
        auto limit = self->opts().write_timeout.count() > 0 ? self->opts().write_timeout
                                                            : std::chrono::milliseconds(5000);
        self->write_timer.expires_after(limit);
        self->write_timer.async_wait([w = std::weak_ptr<WsConn>(self)](beast::error_code e) {
          if (e) return;
          if (auto c = w.lock()) c->Drop();
        });
      }
    }
    self->writing = false;
  }

  static asio::awaitable<void> PingLoop(std::shared_ptr<WsConn> self) {
    while (!self->ended) {
      self->ping_timer.expires_after(self->opts().ping_interval);
      co_await self->ping_timer.async_wait(kNoThrow);
      if (self->ended) break;
      self->Enqueue({Kind::kPing, {}});
    }
  }

  static asio::awaitable<void> ReadDeadlineLoop(std::shared_ptr<WsConn> self) {
    auto limit = self->opts().read_timeout;
    while (!self->ended) {
      self->read_timer.expires_at(self->last_rx + limit);
      co_await self->read_timer.async_wait(kNoThrow);
      if (self->ended) break;
      if (Clock::now() >= self->last_rx + limit) {
        self->Drop();
        break;
      }
    }
  }
};

bool WsHandle::Send(std::string text) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  auto conn = conn_.lock();
  if (!conn) {
    closed_ = true;
    return false;
  }
  if (queued_ >= opts_.max_queue) {
    // The peer is not keeping up: drop it rather than let the queue grow.
    closed_ = true;
    log::Debug("websocket: dropping slow client", {{"remote", remote_}});
    asio::post(conn->ws.get_executor(), [conn] { conn->Drop(); });
    return false;
  }
  ++queued_;
  asio::post(conn->ws.get_executor(), [conn, t = std::move(text)]() mutable {
    if (conn->ended || conn->close_sent) {
      conn->handle->Dequeued();
      return;
    }
    conn->Enqueue({WsConn::Kind::kText, std::move(t)});
  });
  return true;
}

void WsHandle::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  if (auto conn = conn_.lock()) {
    asio::post(conn->ws.get_executor(), [conn] {
      conn->Enqueue({WsConn::Kind::kClose, {}, websocket::close_code::normal});
    });
  }
}

asio::awaitable<void> Server::Impl::Upgrade(std::shared_ptr<HttpConn> c,
                                            bhttp::request<bhttp::string_body> breq, Request req,
                                            std::shared_ptr<const WsHandlers> handlers) {
  auto remote = c->remote;
  c->upgraded = true;
  auto w = std::make_shared<WsConn>(std::move(c->stream), handlers, std::move(req));
  c.reset();
  w->handle = std::make_shared<WsHandle>(w, remote, handlers->options, &pool);
  {
    std::lock_guard lock(mu);
    if (ws_closing) {
      beast::get_lowest_layer(w->ws).close();
      co_return;
    }
    ws_conns.insert(w);
    ++ws_callbacks;
  }
  auto finish_without_callbacks = [&] {
    std::lock_guard lock(mu);
    ws_conns.erase(w);
    --ws_callbacks;
    cv.notify_all();
  };

  const WsOptions& o = handlers->options;
  beast::get_lowest_layer(w->ws).expires_never();
  websocket::stream_base::timeout t{};
  t.handshake_timeout = o.write_timeout.count() > 0
                            ? std::chrono::duration_cast<std::chrono::seconds>(o.write_timeout) +
                                  std::chrono::seconds(1)
                            : std::chrono::seconds(10);
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  w->ws.set_option(t);
  w->ws.read_message_max(o.max_message);
  w->ws.auto_fragment(false);
  w->ws.text(true);
  w->ws.control_callback(
      [raw = w.get()](websocket::frame_type, beast::string_view) { raw->last_rx = Clock::now(); });

  auto [ae] = co_await w->ws.async_accept(breq, kNoThrow);
  if (ae) {
    if (handlers->on_upgrade_error) {
      w->handle->Callback([h = handlers, r = w->req, e = "websocket: " + ae.message()] {
        h->on_upgrade_error(r, e);
      });
    }
    w->handle->MarkClosed();
    beast::get_lowest_layer(w->ws).close();
    finish_without_callbacks();
    co_return;
  }

  w->last_rx = Clock::now();
  if (handlers->on_open) {
    w->handle->Callback([h = handlers, s = w->handle, r = w->req] { h->on_open(s, r); });
  }
  auto log_err = [](std::exception_ptr e) { LogException("websocket: session failed", e); };
  if (o.ping_interval.count() > 0)
    asio::co_spawn(w->ws.get_executor(), WsConn::PingLoop(w), log_err);
  if (o.read_timeout.count() > 0)
    asio::co_spawn(w->ws.get_executor(), WsConn::ReadDeadlineLoop(w), log_err);

  for (;;) {
    beast::flat_buffer b;
    auto [re, rn] = co_await w->ws.async_read(b, kNoThrow);
    (void)rn;
    if (re) break;
    w->last_rx = Clock::now();
    if (handlers->on_message) {
      w->handle->Callback(
          [h = handlers, s = w->handle, m = beast::buffers_to_string(b.data())]() mutable {
            h->on_message(s, std::move(m));
          });
    }
  }

  w->ended = true;
  w->handle->MarkClosed();
  w->outq.clear();
  w->read_timer.cancel();
  w->ping_timer.cancel();
  w->write_timer.cancel();
  beast::get_lowest_layer(w->ws).close();
  {
    std::lock_guard lock(mu);
    ws_conns.erase(w);
  }
  // on_close is queued after every on_message, so it runs last; the server
  // counts it down so that Serve can wait for it.
  w->handle->Callback([this, h = handlers, s = w->handle] {
    if (h->on_close) h->on_close(s);
    std::lock_guard lock(mu);
    --ws_callbacks;
    cv.notify_all();
  });
}

void Server::Impl::CloseSessions(bool hard) {
  std::vector<std::shared_ptr<WsConn>> list;
  {
    std::lock_guard lock(mu);
    ws_closing = true;
    list.assign(ws_conns.begin(), ws_conns.end());
  }
  for (auto& w : list) {
    w->handle->MarkClosed();
    asio::post(w->ws.get_executor(), [w, hard] {
      if (w->ended) return;
      if (hard)
        w->Drop();
      else
        w->Enqueue({WsConn::Kind::kClose, {}, websocket::close_code::going_away});
    });
  }
}

// ---- Server ----

void Server::Impl::Shutdown() {
  stopping = true;
  asio::post(accept_strand, [this] {
    beast::error_code ec;
    acceptor.close(ec);
  });

  auto close_conns = [this](bool only_idle) {
    std::vector<std::shared_ptr<HttpConn>> list;
    {
      std::lock_guard lock(mu);
      list.assign(conns.begin(), conns.end());
    }
    for (auto& c : list) {
      asio::post(c->stream.get_executor(), [c, only_idle] {
        if (c->upgraded) return;
        if (!only_idle || c->idle) c->stream.close();
      });
    }
  };

  close_conns(true);
  auto deadline = Clock::now() + opts.shutdown_timeout;
  std::unique_lock lock(mu);
  WaitUntil(lock, deadline, [&] { return conns.empty(); });
  lock.unlock();
  // What is still running past the deadline is cut off.
  close_conns(false);

  CloseSessions(false);
  lock.lock();
  WaitUntil(lock, Clock::now() + std::chrono::seconds(1), [&] { return ws_conns.empty(); });
  lock.unlock();
  CloseSessions(true);
  lock.lock();
  WaitUntil(lock, Clock::now() + std::chrono::seconds(1),
            [&] { return ws_conns.empty() && conns.empty(); });
  WaitUntil(lock, Clock::now() + std::chrono::seconds(2), [&] { return ws_callbacks == 0; });
}

Server::Impl::~Impl() {
  // Run or finish whatever blocking work is left; its completions are queued
  // on the io_context, which is destroyed last and discards them.
  {
    std::lock_guard lock(mu);
    for (auto& w : ws_conns) w->handle->MarkClosed();
  }
  pool.Stop();
  std::lock_guard lock(mu);
  conns.clear();
  ws_conns.clear();
}

Server::Server(std::shared_ptr<Router> router, ServerOptions opts)
    : impl_(std::make_unique<Impl>(std::move(router), opts)) {}

Server::~Server() = default;

Expected<void> Server::Listen(const std::string& host, int port) {
  auto& s = *impl_;
  std::string shown_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  s.addr = shown_host + ":" + std::to_string(port);
  std::string ctx = "listen tcp " + s.addr;
  if (port < 0 || port > 65535) return Fail(ctx + ": invalid port");

  beast::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v4(), static_cast<uint16_t>(port));
  } else {
    auto a = asio::ip::make_address(host, ec);
    if (!ec) {
      ep = tcp::endpoint(a, static_cast<uint16_t>(port));
    } else {
      tcp::resolver resolver(s.ioc);
      auto results = resolver.resolve(host, std::to_string(port), ec);
      if (ec || results.empty())
        return Fail("listen tcp: lookup " + host + ": " + (ec ? ec.message() : "no such host"));
      ep = results.begin()->endpoint();
      // Prefer IPv4 when the name has both, as most of our clients dial it.
      for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) {
          ep = r.endpoint();
          break;
        }
      }
    }
  }

  if (s.acceptor.is_open()) s.acceptor.close(ec);
  s.acceptor.open(ep.protocol(), ec);
  if (ec) return Fail(ctx + ": socket: " + ec.message());
  s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  s.acceptor.bind(ep, ec);
  if (ec) {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    return Fail(ctx + ": bind: " + ec.message());
  }
  s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    return Fail(ctx + ": listen: " + ec.message());
  }
  s.port = s.acceptor.local_endpoint(ec).port();
  return {};
}

int Server::Port() const { return impl_->port; }

Expected<void> Server::Serve(const Context& ctx) {
  auto& s = *impl_;
  if (!s.acceptor.is_open()) return Fail("http: Serve called without a listener");

  {
    // A server may serve again after a stop once it listens again.
    std::lock_guard lock(s.mu);
    s.stopping = false;
    s.cancel_requested = false;
    s.ws_closing = false;
    s.accept_error.reset();
  }
  s.ioc.restart();
  auto work = asio::make_work_guard(s.ioc);
  asio::co_spawn(s.accept_strand, s.AcceptLoop(),
                 [](std::exception_ptr e) { LogException("http: accept loop failed", e); });
  std::vector<std::thread> threads;
  int n = s.opts.io_threads > 0 ? s.opts.io_threads : 1;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&s] {
      for (;;) {
        try {
          s.ioc.run();
          return;
        } catch (const std::exception& e) {
          log::Error("http: io loop failed", {{"error", e.what()}});
        }
      }
    });
  }

  {
    auto on_cancel = ctx.OnDone([&s] {
      std::lock_guard lock(s.mu);
      s.cancel_requested = true;
      s.cv.notify_all();
    });
    std::unique_lock lock(s.mu);
    auto pred = [&s] { return s.cancel_requested || s.accept_error.has_value(); };
    if (auto d = ctx.Deadline())
      s.cv.wait_until(lock, *d, pred);
    else
      s.cv.wait(lock, pred);
  }

  s.Shutdown();
  work.reset();
  s.ioc.stop();
  for (auto& t : threads) t.join();

  std::lock_guard lock(s.mu);
  if (s.accept_error) return Fail(*s.accept_error);
  return {};
}

}  // namespace platform::http
