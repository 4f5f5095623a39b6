#include "platform/modbus_server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <boost/asio.hpp>

#include "platform/internal/tcp_listener.hpp"
#include "platform/log.hpp"
#include "platform/modbus_frame.hpp"

// Connections are Asio coroutines, not a thread each: a peer that stalls or
// idles costs a few hundred bytes instead of a stack, a response delay is a
// timer rather than a sleeping thread, time limits are timers on the same
// loop, and stopping is one cancellation that every task observes before
// Serve returns.
//
// The coroutines are spread over a few I/O workers, each an io_context of its
// own run by one thread: the thread that calls Serve runs the first (which
// also owns the listener), extra threads run the others, and accepted sockets
// are handed out round robin. A connection lives on one worker for its whole
// life, so its requests stay in order and its state needs no locking; only
// the device, shared by every worker, locks its own state. Separate contexts
// rather than one context run by several threads keep each loop free of
// cross-thread queue locking, which measures faster on loopback.

namespace platform::modbus {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
using frame::kBufSize;
using frame::kHeader;

}  // namespace

// ServerConn is one client connection: its socket, timers and read buffer.
// Touched only by the thread of the worker it lives on.
struct ServerConn {
  ServerConn(tcp::socket s, internal::ConnSlot sl)
      : sock(std::move(s)),
        delay(sock.get_executor()),
        watchdog(sock.get_executor()),
        slot(std::move(sl)) {}

  enum class Phase { kIdle, kInFrame, kBusy };

  tcp::socket sock;
  asio::steady_timer delay;
  asio::steady_timer watchdog;
  std::string remote;
  Phase phase = Phase::kIdle;
  SteadyClock::time_point since = SteadyClock::now();
  bool timed_out = false;
  std::array<uint8_t, kBufSize> buf{};
  size_t have = 0;
  std::vector<uint8_t> answer;
  std::vector<uint16_t> values;
  internal::ConnSlot slot;  // a place under the connection cap

  void Shut() {
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    delay.cancel();
    watchdog.cancel();
  }
};

// Worker is one I/O loop and the connections that live on it. `conns` is
// touched only by the worker's own thread.
struct Worker {
  asio::io_context ioc{1};
  // Keeps run() going while the worker has no connection; dropped on stop.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
      asio::make_work_guard(ioc)};
  std::map<uint64_t, std::shared_ptr<ServerConn>> conns;
  uint64_t next_id = 0;
};

struct Server::Impl {
  Impl(std::shared_ptr<Device> d, ServerOptions o)
      : device(std::move(d)), opts(o), workers(MakeWorkers(o.io_threads)) {}

  static std::vector<std::unique_ptr<Worker>> MakeWorkers(size_t n) {
    // Two per core: a worker that the system preempts, or that waits for the
    // device's lock, holds up only its own share of the connections.
    if (n == 0) n = std::clamp<size_t>(2 * std::thread::hardware_concurrency(), 2, 8);
    std::vector<std::unique_ptr<Worker>> out;
    for (size_t i = 0; i < n; ++i) out.push_back(std::make_unique<Worker>());
    return out;
  }

  std::shared_ptr<Device> device;
  ServerOptions opts;
  // workers[0] also owns the listener. Declared before the listener so that
  // the listener goes first.
  std::vector<std::unique_ptr<Worker>> workers;
  internal::TcpListener listener{workers[0]->ioc.get_executor(), {opts.max_connections, "modbus"}};
  size_t next_worker = 0;  // accept loop only
  std::atomic<bool> stopping{false};
  std::optional<Error> accept_error;  // set on workers[0], read after the loops end

  std::mutex serve_mu;
  std::condition_variable serve_cv;
  bool serving = false;

  // StopListener runs on workers[0]: no more accepts, then every worker
  // closes its own connections and lets its loop end.
  void StopListener() {
    listener.Close();
    for (auto& w : workers) asio::post(w->ioc, [w = w.get()] { StopWorker(*w); });
  }
  static void StopWorker(Worker& w) {
    for (auto& [id, c] : w.conns) c->Shut();
    w.work.reset();
  }

  asio::awaitable<void> AcceptLoop();
  asio::awaitable<void> Session(Worker& w, uint64_t id, std::shared_ptr<ServerConn> c);
  asio::awaitable<void> Watchdog(std::shared_ptr<ServerConn> c);
  // ReadAtLeast fills the buffer to n bytes; false when the connection ended.
  asio::awaitable<bool> ReadAtLeast(ServerConn& c, size_t n, const char* what);
  asio::awaitable<bool> Handle(ServerConn& c, uint16_t tid, uint8_t unit,
                               std::span<const uint8_t> pdu);
};

Server::Server(std::shared_ptr<Device> device, ServerOptions opts)
    : impl_(std::make_shared<Impl>(std::move(device), opts)) {}

Server::~Server() {
  Stop();
  std::unique_lock lock(impl_->serve_mu);
  impl_->serve_cv.wait(lock, [&] { return !impl_->serving; });
}

Expected<void> Server::Listen(const std::string& host, int port) {
  return impl_->listener.Listen(host, port);
}

int Server::Port() const { return impl_->listener.Port(); }

size_t Server::Connections() const { return impl_->listener.Open(); }

void Server::Stop() {
  impl_->stopping = true;
  // A raw pointer: the handler lives in an io_context the Impl owns.
  asio::post(impl_->workers[0]->ioc, [impl = impl_.get()] { impl->StopListener(); });
}

Expected<void> Server::Serve(const Context& ctx) {
  if (!impl_->listener.IsOpen()) return Fail("modbus serve: not listening");
  {
    std::lock_guard lock(impl_->serve_mu);
    impl_->serving = true;
  }
  auto cb = ctx.OnDone([this] { Stop(); });
  log::Info("modbus server started", {{"port", impl_->listener.Port()}});
  auto& workers = impl_->workers;
  asio::co_spawn(workers[0]->ioc, impl_->AcceptLoop(), asio::detached);
  std::vector<std::thread> extra;
  for (size_t i = 1; i < workers.size(); ++i)
    extra.emplace_back([w = workers[i].get()] { w->ioc.run(); });
  workers[0]->ioc.run();
  for (auto& t : extra) t.join();
  cb.reset();
  {
    std::lock_guard lock(impl_->serve_mu);
    impl_->serving = false;
  }
  impl_->serve_cv.notify_all();
  if (impl_->accept_error) return Fail(*impl_->accept_error);
  return {};
}

asio::awaitable<void> Server::Impl::AcceptLoop() {
  // Each accept creates its socket on the next worker in turn; the
  // connection then lives there.
  Worker* worker = nullptr;
  auto next = [this, &worker] {
    worker = workers[next_worker].get();
    next_worker = (next_worker + 1) % workers.size();
    return asio::any_io_executor(worker->ioc.get_executor());
  };
  auto r =
      co_await listener.Accept(next, [this, &worker](tcp::socket sock, internal::ConnSlot slot) {
        boost::system::error_code ignore;
        sock.set_option(tcp::no_delay(true), ignore);
        // Answers are sent without waiting when they fit (see Session).
        sock.non_blocking(true, ignore);
        auto c = std::make_shared<ServerConn>(std::move(sock), std::move(slot));
        c->remote = internal::RemoteText(c->sock);
        // The session registers itself on its worker's thread, where a stop
        // that came first is seen and the socket is closed at once.
        asio::post(worker->ioc, [this, w = worker, c] {
          if (stopping) {
            c->Shut();
            c->slot.Release();
            return;
          }
          uint64_t id = w->next_id++;
          w->conns.emplace(id, c);
          asio::co_spawn(w->ioc, Session(*w, id, c), asio::detached);
        });
      });
  if (!r && !stopping) {
    log::Error("modbus accept error", {{"error", r.error().Message()}});
    accept_error = r.error();
    stopping = true;
    StopListener();
  }
}

asio::awaitable<void> Server::Impl::Watchdog(std::shared_ptr<ServerConn> c) {
  auto limit = opts.frame_timeout;
  if (opts.idle_timeout > std::chrono::milliseconds::zero())
    limit = std::min(limit, opts.idle_timeout);
  auto period =
      std::clamp(limit / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
  while (c->sock.is_open()) {
    c->watchdog.expires_after(period);
    auto [ec] = co_await c->watchdog.async_wait(kTok);
    if (ec || !c->sock.is_open()) co_return;
    auto age = SteadyClock::now() - c->since;
    bool stalled = c->phase == ServerConn::Phase::kInFrame && age > opts.frame_timeout;
    bool idle = c->phase == ServerConn::Phase::kIdle &&
                opts.idle_timeout > std::chrono::milliseconds::zero() && age > opts.idle_timeout;
    if (stalled || idle) {
      c->timed_out = true;
      c->Shut();
      co_return;
    }
  }
}

asio::awaitable<bool> Server::Impl::ReadAtLeast(ServerConn& c, size_t n, const char* what) {
  while (c.have < n) {
    auto [ec, got] = co_await c.sock.async_read_some(
        asio::buffer(c.buf.data() + c.have, c.buf.size() - c.have), kTok);
    if (ec) {
      bool quiet = c.have == 0 && ec == asio::error::eof;
      if (!quiet && !stopping) {
        std::string err = c.timed_out              ? std::string("i/o timeout")
                          : ec == asio::error::eof ? std::string("unexpected EOF")
                                                   : ec.message();
        log::Debug(what, {{"error", err}, {"remote", c.remote}});
      }
      co_return false;
    }
    if (c.phase == ServerConn::Phase::kIdle) {
      c.phase = ServerConn::Phase::kInFrame;
      c.since = SteadyClock::now();
    }
    c.have += got;
  }
  co_return true;
}

asio::awaitable<void> Server::Impl::Session(Worker& w, uint64_t id, std::shared_ptr<ServerConn> c) {
  log::Info("modbus client connected", {{"remote", c->remote}});
  asio::co_spawn(w.ioc, Watchdog(c), asio::detached);
  try {
    for (;;) {
      if (!co_await ReadAtLeast(*c, kHeader, "modbus read header error")) break;
      auto head = frame::ReadHeader(c->buf.data(), opts);
      if (!head) {
        log::Debug("modbus bad frame", {{"error", head.error().Message()}, {"remote", c->remote}});
        break;
      }
      const size_t total = head->total;
      if (!co_await ReadAtLeast(*c, total, "modbus read pdu error")) break;
      c->phase = ServerConn::Phase::kBusy;
      c->answer.clear();
      bool answer = false;
      if (head->length >= 2) {
        std::span<const uint8_t> pdu(c->buf.data() + kHeader, head->length - 1);
        answer = co_await Handle(*c, head->transaction, head->unit, pdu);
        if (!c->sock.is_open()) break;
      }
      std::memmove(c->buf.data(), c->buf.data() + total, c->have - total);
      c->have -= total;
      if (answer) {
        // An answer nearly always fits the socket buffer: send it at once and
        // only wait for the rest when the peer is not reading. A broken peer
        // shows up on the next read.
        boost::system::error_code ec;
        size_t sent = c->sock.send(asio::buffer(c->answer), 0, ec);
        if (ec == asio::error::would_block) sent = 0;
        if ((!ec || ec == asio::error::would_block) && sent < c->answer.size()) {
          auto [wec, n] = co_await asio::async_write(
              c->sock, asio::buffer(c->answer.data() + sent, c->answer.size() - sent), kTok);
          (void)wec;
          (void)n;
        }
      }
      c->phase = c->have > 0 ? ServerConn::Phase::kInFrame : ServerConn::Phase::kIdle;
      c->since = SteadyClock::now();
    }
  } catch (const std::exception& e) {
    log::Error("modbus handler panic", {{"error", e.what()}, {"remote", c->remote}});
  }
  c->Shut();
  w.conns.erase(id);
  c->slot.Release();
  log::Debug("modbus client disconnected", {{"remote", c->remote}});
}

asio::awaitable<bool> Server::Impl::Handle(ServerConn& c, uint16_t tid, uint8_t unit,
                                           std::span<const uint8_t> pdu) {
  const uint8_t fc = pdu[0];
  RequestInfo info{tid, unit, fc, &c.remote};
  Admission adm = device->Admit(info);
  if (adm.delay > std::chrono::milliseconds::zero()) {
    c.delay.expires_after(adm.delay);
    auto [ec] = co_await c.delay.async_wait(kTok);
    if (ec || !c.sock.is_open()) co_return false;
  }
  if (adm.silent) co_return false;
  co_return frame::Answer(*device, opts, info, adm.exception, pdu, c.answer, c.values);
}

}  // namespace platform::modbus
