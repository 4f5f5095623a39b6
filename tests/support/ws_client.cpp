/*
 * Turns Beast's asynchronous WebSocket stream into blocking calls. One thread runs the io_context
 * and does the work on the stream, through coroutines and posted handlers; callers wait on a
 * future or on cv, and mu guards the results both sides share. Connect has to succeed first,
 * because it starts the read loop that fills the queue and reports the end of the connection.
 */
#include "tests/support/ws_client.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {
// Errors come back as the first tuple element instead of as exceptions.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
}

struct WsClient::Impl {
  asio::io_context ioc{1};
  // Keeps run() from returning while nothing is pending, as before Connect.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  websocket::stream<beast::tcp_stream> ws{ioc};

  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> messages;
  bool closed = false;
  int close_code = 0;
  int upgrade_status = 0;
  std::string error;
  std::thread thread{[this] { ioc.run(); }};  // last: everything above exists first

  ~Impl() {
    // Closing the socket fails any pending read or write, which lets its coroutine end before the
    // members it uses are destroyed.
    asio::post(ioc, [this] { beast::get_lowest_layer(ws).close(); });
    // run() can now return once the work is done; the loop below allows about two seconds (200
    // times 10 ms).
    work.reset();
    // Everything pending ends with the socket; stopping is only a safety net.
    for (int i = 0; i < 200 && !ioc.stopped(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ioc.stop();
    thread.join();
  }

  void SetError(std::string e) {
    std::lock_guard lock(mu);
    error = std::move(e);
  }

  asio::awaitable<bool> DoConnect(int port, std::string path, Options opts) {
    auto ep = tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port));
    auto [ce] = co_await beast::get_lowest_layer(ws).async_connect(ep, kNoThrow);
    if (ce) {
      SetError("connect: " + ce.message());
      co_return false;
    }
    ws.set_option(websocket::stream_base::decorator([h = opts.headers](websocket::request_type& r) {
      for (auto& [k, v] : h) r.set(k, v);
    }));
    websocket::response_type res;
    auto [he] =
        co_await ws.async_handshake(res, "127.0.0.1:" + std::to_string(port), path, kNoThrow);
    {
      // Stored before he is checked, so a refused upgrade still leaves its HTTP status.
      std::lock_guard lock(mu);
      upgrade_status = static_cast<int>(res.result_int());
    }
    if (he) {
      SetError("handshake: " + he.message());
      co_return false;
    }
    ws.text(true);
    co_return true;
  }

  asio::awaitable<void> ReadLoop() {
    for (;;) {
      beast::flat_buffer b;
      auto [e, n] = co_await ws.async_read(b, kNoThrow);
      (void)n;
      // Taken after the co_await, so the lock is never held while the coroutine is suspended.
      std::lock_guard lock(mu);
      if (e) {
        closed = true;
        // Other errors mean the connection ended without a close handshake, and the code stays 0.
        if (e == websocket::error::closed) close_code = ws.reason().code;
        cv.notify_all();
        co_return;
      }
      messages.push_back(beast::buffers_to_string(b.data()));
      cv.notify_all();
    }
  }
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
WsClient::~WsClient() = default;

bool WsClient::Connect(int port, const std::string& path, Options opts,
                       std::chrono::milliseconds limit) {
  auto& s = *impl_;
  auto f = asio::co_spawn(s.ioc, s.DoConnect(port, path, opts), asio::use_future);
  if (f.wait_for(limit) != std::future_status::ready) {
    // Closing the socket makes the coroutine finish, so f.wait() returns. The time-out text is set
    // after that, replacing the coroutine's own error.
    asio::post(s.ioc, [&s] { beast::get_lowest_layer(s.ws).close(); });
    f.wait();
    s.SetError("connect: timed out");
    return false;
  }
  if (!f.get()) return false;
  if (opts.auto_read) {
    asio::co_spawn(s.ioc, s.ReadLoop(), asio::detached);
  }
  return true;
}

bool WsClient::Send(const std::string& text, std::chrono::milliseconds limit) {
  auto& s = *impl_;
  // The lambda owns a copy of the text, which the write's buffer points into until it completes.
  auto f = asio::co_spawn(
      s.ioc,
      [&s, t = text]() -> asio::awaitable<bool> {
        auto [e, n] = co_await s.ws.async_write(asio::buffer(t), kNoThrow);
        (void)n;
        if (e) s.SetError("write: " + e.message());
        co_return !e;
      },
      asio::use_future);
  if (f.wait_for(limit) != std::future_status::ready) {
    s.SetError("write: timed out");
    asio::post(s.ioc, [&s] { beast::get_lowest_layer(s.ws).close(); });
    f.wait();
    return false;
  }
  return f.get();
}

std::optional<std::string> WsClient::Receive(std::chrono::milliseconds limit) {
  auto& s = *impl_;
  std::unique_lock lock(s.mu);
  // Messages queued before a close are still handed out: the queue, not the result of the wait,
  // decides what is returned.
  s.cv.wait_for(lock, limit, [&s] { return !s.messages.empty() || s.closed; });
  if (s.messages.empty()) return std::nullopt;
  auto m = std::move(s.messages.front());
  s.messages.pop_front();
  return m;
}

// closed is set by ReadLoop alone, so with auto_read off this waits out the limit and returns
// false.
bool WsClient::WaitClosed(std::chrono::milliseconds limit) {
  auto& s = *impl_;
  std::unique_lock lock(s.mu);
  return s.cv.wait_for(lock, limit, [&s] { return s.closed; });
}

bool WsClient::Closed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closed;
}

int WsClient::CloseCode() const {
  std::lock_guard lock(impl_->mu);
  return impl_->close_code;
}

void WsClient::Close(std::chrono::milliseconds limit) {
  auto& s = *impl_;
  auto f = asio::co_spawn(
      s.ioc,
      [&s]() -> asio::awaitable<void> {
        co_await s.ws.async_close(websocket::close_code::normal, kNoThrow);
      },
      asio::use_future);
  if (f.wait_for(limit) != std::future_status::ready) {
    asio::post(s.ioc, [&s] { beast::get_lowest_layer(s.ws).close(); });
  }
  f.wait();
  // This wait has a limit of its own, so Close may take about twice limit.
  WaitClosed(limit);
}

int WsClient::UpgradeStatus() const {
  std::lock_guard lock(impl_->mu);
  return impl_->upgrade_status;
}

// A later success does not clear the text.
std::string WsClient::LastError() const {
  std::lock_guard lock(impl_->mu);
  return impl_->error;
}

}  // namespace testsupport
