// WebSocket sessions: the upgrade, the read loop, the writer with its queue,
// pings and the read deadline, all on the session's strand; the application
// holds a WsHandle, whose Send may be called from any thread. Callbacks run
// on the server's WebSocket pool, one at a time per session and in order.

#include <boost/beast/websocket.hpp>
#include <deque>

#include "platform/internal/http_server_impl.hpp"
#include "platform/log.hpp"

namespace platform::http {

namespace websocket = boost::beast::websocket;

namespace internal {

namespace {
std::atomic<uint64_t> g_ws_ids{0};
}  // namespace

class WsHandle;

// WsHandle is the session object handed to the application. It owns the
// thread-safe part: the closed flag, the count of queued frames and the
// per-session callback queue. It never touches the io_context once closed,
// so an application may keep it after the server is gone.
class WsHandle : public WsSession, public std::enable_shared_from_this<WsHandle> {
 public:
  WsHandle(std::weak_ptr<WsConn> conn, std::string remote, WsOptions opts,
           internal::WorkerPool* pool)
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
  internal::WorkerPool* pool_;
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
  ConnSlot slot;  // a place under the server's connection cap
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

}  // namespace internal

using internal::HttpConn;
using internal::kNoThrow;
using internal::LogException;
using internal::WsConn;
using internal::WsHandle;

asio::awaitable<void> Server::Impl::Upgrade(std::shared_ptr<HttpConn> c,
                                            bhttp::request<bhttp::string_body> breq, Request req,
                                            std::shared_ptr<const WsHandlers> handlers) {
  auto remote = c->remote;
  c->upgraded = true;
  auto w = std::make_shared<WsConn>(std::move(c->stream), handlers, std::move(req));
  w->slot = std::move(c->slot);
  c.reset();
  w->handle = std::make_shared<WsHandle>(w, remote, handlers->options, &ws_pool);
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
    // The handshake answered the client with an HTTP error already.
    if (handlers->on_upgrade_error) {
      ws_pool.Submit([h = handlers, r = w->req, e = "websocket: " + ae.message()] {
        try {
          h->on_upgrade_error(r, e);
        } catch (const std::exception& x) {
          log::Error("websocket: callback failed", {{"error", x.what()}});
        } catch (...) {
          log::Error("websocket: callback failed");
        }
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

Server::Impl::~Impl() {
  // Run or finish whatever blocking work is left; its completions are queued
  // on the io_context, which is destroyed last and discards them.
  {
    std::lock_guard lock(mu);
    for (auto& w : ws_conns) w->handle->MarkClosed();
  }
  pool.Stop();
  ws_pool.Stop();
  std::lock_guard lock(mu);
  conns.clear();
  ws_conns.clear();
}

}  // namespace platform::http
