// HTTP/1.1 and WebSocket server: the server's life (listen, serve, graceful
// shutdown). The parts live under internal/: the shared TCP listener, one
// HTTP connection (http_conn.cpp), the WebSocket session (ws_session.cpp)
// and the worker pools. Graceful shutdown closes the listener, cancels the
// requests' context, closes idle connections, waits for requests in progress
// up to the deadline, then closes what is left, WebSocket sessions included.

#include <thread>

#include "platform/internal/http_server_impl.hpp"
#include "platform/log.hpp"

namespace platform::http {

namespace internal {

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

}  // namespace internal

using internal::HttpConn;

Server::Impl::Impl(std::shared_ptr<Router> r, ServerOptions o)
    : ioc(o.io_threads > 0 ? o.io_threads : 1),
      router(std::move(r)),
      opts(o),
      accept_strand(asio::make_strand(ioc)),
      listener(accept_strand, {o.max_connections, "http"}),
      pool(o.max_workers),
      ws_pool(o.ws_workers) {}

asio::awaitable<void> Server::Impl::AcceptLoop() {
  auto r = co_await listener.Accept(
      [this] { return asio::any_io_executor(asio::make_strand(ioc)); },
      [this](tcp::socket s, internal::ConnSlot slot) { StartConn(std::move(s), std::move(slot)); });
  if (!r && !stopping) {
    std::lock_guard lock(mu);
    accept_error = r.error();
    cv.notify_all();
  }
}

void Server::Impl::StartConn(tcp::socket sock, internal::ConnSlot slot) {
  auto c = std::make_shared<HttpConn>(std::move(sock), std::move(slot));
  {
    std::lock_guard lock(mu);
    if (stopping) return;
    conns.insert(c);
  }
  auto ex = c->stream.get_executor();
  asio::co_spawn(ex, ServeConn(std::move(c)), [](std::exception_ptr e) {
    internal::LogException("http: connection failed", e);
  });
}

void Server::Impl::Shutdown() {
  stopping = true;
  // Handlers that wait on their request's context stop waiting now.
  serve_ctx.Cancel();
  asio::post(accept_strand, [this] { listener.Close(); });

  auto close_conns = [this](bool only_idle) {
    std::vector<std::shared_ptr<HttpConn>> list;
    {
      std::lock_guard lock(mu);
      list.assign(conns.begin(), conns.end());
    }
    for (auto& c : list) {
      asio::post(c->stream.get_executor(), [c, only_idle] {
        if (c->upgraded) return;
        if (!only_idle || c->idle) {
          c->stream.close();
          c->reply_timer.cancel();
        }
      });
    }
  };

  close_conns(true);
  auto deadline = Clock::now() + opts.shutdown_timeout;
  std::unique_lock lock(mu);
  cv.wait_until(lock, deadline, [&] { return conns.empty(); });
  lock.unlock();
  // What is still running past the deadline is cut off.
  close_conns(false);

  CloseSessions(false);
  lock.lock();
  cv.wait_until(lock, Clock::now() + std::chrono::seconds(1), [&] { return ws_conns.empty(); });
  lock.unlock();
  CloseSessions(true);
  lock.lock();
  cv.wait_until(lock, Clock::now() + std::chrono::seconds(1),
                [&] { return ws_conns.empty() && conns.empty(); });
  cv.wait_until(lock, Clock::now() + std::chrono::seconds(2), [&] { return ws_callbacks == 0; });
}

Server::Server(std::shared_ptr<Router> router, ServerOptions opts)
    : impl_(std::make_unique<Impl>(std::move(router), opts)) {}

Server::~Server() = default;

Expected<void> Server::Listen(const std::string& host, int port) {
  return impl_->listener.Listen(host, port);
}

int Server::Port() const { return impl_->listener.Port(); }

Expected<void> Server::Serve(const Context& ctx) {
  auto& s = *impl_;
  if (!s.listener.IsOpen()) return Fail("http: Serve called without a listener");

  {
    // A server may serve again after a stop once it listens again.
    std::lock_guard lock(s.mu);
    s.stopping = false;
    s.cancel_requested = false;
    s.ws_closing = false;
    s.accept_error.reset();
  }
  s.serve_ctx = Context::WithCancel(ctx);
  s.gate = std::make_shared<internal::ReplyGate>();
  s.ioc.restart();
  auto work = asio::make_work_guard(s.ioc);
  asio::co_spawn(s.accept_strand, s.AcceptLoop(), [](std::exception_ptr e) {
    internal::LogException("http: accept loop failed", e);
  });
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
  {
    // Replies that come from now on have no connection to go to.
    std::lock_guard lock(s.gate->mu);
    s.gate->open = false;
  }
  work.reset();
  s.ioc.stop();
  for (auto& t : threads) t.join();

  std::lock_guard lock(s.mu);
  if (s.accept_error) return Fail(*s.accept_error);
  return {};
}

}  // namespace platform::http
