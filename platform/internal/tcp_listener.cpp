/*
 * Turns a host and port into a listening socket and runs the coroutine that hands accepted sockets
 * to the caller. Listen comes first and reports failures as text naming the step; Accept then
 * loops on the acceptor it opened until Close or a lasting error. Accept and Close share the
 * closed flag without a lock, so both belong on the same executor. The count of open connections
 * is shared with the slots, which lower it from other threads.
 */
#include "platform/internal/tcp_listener.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>

#include "platform/log.hpp"

namespace platform::internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Awaits yield the error code as part of a tuple instead of throwing, so the accept loop can sort
// errors itself.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Running out of descriptors or buffers, or a peer that gave up before the
// accept, pass: a long-lived server waits a little and goes on.
bool IsPassing(const error_code& ec) {
  // ENFILE is the system-wide descriptor limit; no_descriptors is the process's own.
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::interrupted ||
         ec == asio::error::try_again || ec.value() == ENFILE || ec.value() == EPROTO ||
         ec.value() == EPERM;
}

// A machine without IPv6 fails the dual-stack socket in one of these ways.
bool NoIPv6(const error_code& ec) {
  return ec == asio::error::address_family_not_supported || ec.value() == EADDRNOTAVAIL ||
         ec.value() == EPROTONOSUPPORT || ec.value() == EAFNOSUPPORT;
}

}  // namespace

std::string EndpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

std::string RemoteText(const tcp::socket& s) {
  error_code ec;
  // The peer may already have gone, so the error overload is used and a failure becomes text
  // rather than an exception.
  auto ep = s.remote_endpoint(ec);
  if (ec) return "unknown";
  return EndpointText(ep);
}

TcpListener::TcpListener(asio::any_io_executor ex, Options opts)
    : acceptor_(std::move(ex)), opts_(std::move(opts)) {}

bool TcpListener::IsOpen() const { return acceptor_.is_open(); }

Expected<void> TcpListener::Listen(const std::string& host, int port) {
  std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  addr_ = shown + ":" + std::to_string(port);
  const std::string where = "listen tcp " + addr_;
  // Checked before the cast to 16 bits, where 65536 would wrap to 0 and silently pick a free port.
  if (port < 0 || port > 65535) return Fail(where + ": invalid port");
  const auto p = static_cast<uint16_t>(port);

  error_code ec;
  if (acceptor_.is_open()) acceptor_.close(ec);
  closed_ = false;

  // Bind opens, binds and listens on ep; on failure it names the step.
  auto bind = [&](const tcp::endpoint& ep, bool dual) -> std::pair<error_code, const char*> {
    error_code e;
    error_code ignored;
    if (acceptor_.open(ep.protocol(), e); e) return {e, "socket"};
    if (dual) {
      if (acceptor_.set_option(asio::ip::v6_only(false), e); e) {
        // Each failed step closes the acceptor again, because open fails on one that is already
        // open and the IPv4 retry below reuses it.
        acceptor_.close(ignored);
        return {e, "socket"};
      }
    }
    acceptor_.set_option(asio::socket_base::reuse_address(true), ignored);
    if (acceptor_.bind(ep, e); e) {
      acceptor_.close(ignored);
      return {e, "bind"};
    }
    if (acceptor_.listen(asio::socket_base::max_listen_connections, e); e) {
      acceptor_.close(ignored);
      return {e, "listen"};
    }
    return {error_code(), nullptr};
  };

  std::pair<error_code, const char*> r;
  if (host.empty()) {
    r = bind(tcp::endpoint(tcp::v6(), p), true);
    // Only a lack of IPv6 leads to the IPv4 retry; a port already in use is reported as it is.
    if (r.first && NoIPv6(r.first)) r = bind(tcp::endpoint(tcp::v4(), p), false);
  } else {
    tcp::endpoint ep;
    auto a = asio::ip::make_address(host, ec);
    if (!ec) {
      ep = tcp::endpoint(a, p);
    } else {
      tcp::resolver resolver(acceptor_.get_executor());
      // This lookup is synchronous and blocks the calling thread until the resolver answers.
      auto results = resolver.resolve(host, std::to_string(port), ec);
      if (ec || results.empty())
        return Fail("listen tcp: lookup " + host + ": " + (ec ? ec.message() : "no such host"));
      ep = results.begin()->endpoint();
      // Prefer IPv4 when the name has both, as most of our clients dial it.
      for (const auto& res : results) {
        if (res.endpoint().address().is_v4()) {
          ep = res.endpoint();
          break;
        }
      }
    }
    r = bind(ep, false);
  }
  if (r.first) return Fail(where + ": " + r.second + ": " + r.first.message());
  // Read back from the socket, since port 0 lets the system choose; addr_ keeps the port as
  // requested.
  port_ = acceptor_.local_endpoint(ec).port();
  return {};
}

void TcpListener::Close() {
  // A pending accept completes with an error, but a backoff pause is not cancelled, so Accept may
  // return up to a second later.
  closed_ = true;
  error_code ignored;
  acceptor_.close(ignored);
}

asio::awaitable<Expected<void>> TcpListener::Accept(
    std::function<asio::any_io_executor()> next_executor,
    std::function<void(tcp::socket, ConnSlot)> on_conn) {
  int backoff_ms = 0;
  for (;;) {
    auto [ec, sock] = co_await acceptor_.async_accept(next_executor(), kNoThrow);
    // Tested before the error code, so an accept that fails because of Close counts as success.
    if (closed_ || !acceptor_.is_open()) co_return Expected<void>{};
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return Expected<void>{};
      if (!IsPassing(ec))
        co_return Expected<void>(Fail("accept tcp " + addr_ + ": " + ec.message()));
      // Successive failures wait 5, 10, 20 and so on up to 640, then 1000 ms; a successful accept
      // resets this.
      backoff_ms = backoff_ms == 0 ? 5 : std::min(backoff_ms * 2, 1000);
      log::Warn(opts_.log_name + " accept error",
                {{"error", ec.message()}, {"retry_in_ms", backoff_ms}});
      asio::steady_timer pause(acceptor_.get_executor(), std::chrono::milliseconds(backoff_ms));
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    backoff_ms = 0;
    // Counted here and given back by the slot from whichever thread ends the
    // connection: the cap holds without a lock.
    if (opts_.max_connections > 0 && open_->load() >= opts_.max_connections) {
      // The peer's address is read before the close, after which it would be "unknown".
      log::Warn(opts_.log_name + " connection limit reached", {{"remote", RemoteText(sock)}});
      error_code ignored;
      sock.close(ignored);
      continue;
    }
    // Only this loop raises the count, so it can only fall after the check above. It must rise
    // before the slot exists, as the slot's destructor subtracts one.
    open_->fetch_add(1);
    on_conn(std::move(sock), ConnSlot(open_));
  }
}

}  // namespace platform::internal
