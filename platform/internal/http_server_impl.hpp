#pragma once
// The HTTP server's shared state and the pieces its parts (listener, HTTP
// connection, WebSocket session) have in common. Internal to the platform
// library: it exposes Beast and Asio.
//
// Threads: the io_context runs the accept loop and one coroutine per
// connection, each on its own strand. Blocking handlers run on `pool`,
// WebSocket callbacks on `ws_pool`, so that neither can starve the other;
// inline and async routes never leave the connection's strand. Lock order:
// Impl::mu, then a session's own locks.

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/http.hpp"
#include "platform/internal/tcp_listener.hpp"
#include "platform/internal/worker_pool.hpp"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace internal {

using platform::internal::ConnSlot;
using platform::internal::RemoteText;
using platform::internal::TcpListener;
using platform::internal::WorkerPool;

inline constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
using Strand = asio::strand<asio::io_context::executor_type>;

void LogException(std::string_view what, std::exception_ptr e);

// ReplyGate lets replies of async routes reach the io_context only while
// the server serves; one per Serve.
struct ReplyGate {
  std::mutex mu;
  bool open = true;
};

// HttpConn is one HTTP connection: its stream, its read buffer and the state
// shared with shutdown and with replies, touched on the connection's strand.
struct HttpConn {
  HttpConn(tcp::socket s, ConnSlot sl)
      : stream(std::move(s)), reply_timer(stream.get_executor()), slot(std::move(sl)) {}
  beast::tcp_stream stream;
  beast::flat_buffer buf;
  std::string head;  // the answer's status line and headers, reused
  std::string remote;
  bool idle = true;       // waiting for the first byte of a request
  bool upgraded = false;  // the stream now belongs to a WebSocket session
  // An async route's answer: the reply stores it and cancels the timer.
  asio::steady_timer reply_timer;
  uint64_t seq = 0;  // counts requests; a reply for an older one is dropped
  std::optional<Response> answer;
  ConnSlot slot;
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

struct WsConn;

}  // namespace internal

struct Server::Impl {
  // The io_context is declared first so it is destroyed last: sockets,
  // timers and suspended coroutines belong to it.
  asio::io_context ioc;
  std::shared_ptr<Router> router;
  ServerOptions opts;
  internal::Strand accept_strand;
  internal::TcpListener listener;
  std::atomic<bool> stopping{false};
  // Per Serve: the parent of every request's context, and the gate of the
  // replies. Set before the I/O threads start.
  Context serve_ctx = Context::Background();
  std::shared_ptr<internal::ReplyGate> gate;

  std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<internal::HttpConn>> conns;
  std::set<std::shared_ptr<internal::WsConn>> ws_conns;
  size_t ws_callbacks = 0;  // sessions whose on_close has not finished yet
  bool ws_closing = false;  // no new sessions once set
  bool cancel_requested = false;
  std::optional<Error> accept_error;

  internal::WorkerPool pool;     // blocking route handlers
  internal::WorkerPool ws_pool;  // WebSocket callbacks

  Impl(std::shared_ptr<Router> r, ServerOptions o);
  ~Impl();

  asio::awaitable<void> AcceptLoop();
  void StartConn(tcp::socket sock, internal::ConnSlot slot);
  asio::awaitable<void> ServeConn(std::shared_ptr<internal::HttpConn> c);
  // Upgrade turns the connection into a WebSocket session and serves it.
  asio::awaitable<void> Upgrade(std::shared_ptr<internal::HttpConn> c,
                                bhttp::request<bhttp::string_body> breq, Request req,
                                std::shared_ptr<const WsHandlers> handlers);
  void Shutdown();
  void CloseSessions(bool hard);
};

}  // namespace platform::http
