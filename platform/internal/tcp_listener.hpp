#pragma once
// TcpListener is the accepting side shared by the HTTP and the Modbus
// servers: it resolves the host, binds (an empty host means every address,
// IPv6 included), accepts until closed, backs off on passing accept errors
// and caps the number of open connections. The servers decide on which
// executor each connection runs and what it does.
//
// Internal to the platform library: it exposes Asio.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/error.hpp"

namespace platform::internal {

// ConnSlot is one place under the connection cap; the place is given back
// when the slot is destroyed (or Release is called), from any thread.
class ConnSlot {
 public:
  ConnSlot() = default;
  explicit ConnSlot(std::shared_ptr<std::atomic<size_t>> open) : open_(std::move(open)) {}
  ConnSlot(ConnSlot&&) noexcept = default;
  ConnSlot& operator=(ConnSlot&& o) noexcept {
    if (this != &o) {
      Release();
      open_ = std::move(o.open_);
    }
    return *this;
  }
  ~ConnSlot() { Release(); }
  void Release() {
    if (open_) open_->fetch_sub(1);
    open_.reset();
  }

 private:
  std::shared_ptr<std::atomic<size_t>> open_;
};

// EndpointText writes "127.0.0.1:8000" or "[::1]:8000"; IPv4 peers of a
// dual-stack socket are shown as IPv4.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);
// RemoteText is the socket's peer as EndpointText writes it, or "unknown".
std::string RemoteText(const boost::asio::ip::tcp::socket& s);

class TcpListener {
 public:
  using tcp = boost::asio::ip::tcp;
  struct Options {
    // Connections beyond this are accepted and closed at once (0: no cap).
    size_t max_connections = 0;
    // Prefix of the log lines about accepting ("http", "modbus").
    std::string log_name;
  };

  // The acceptor runs on ex; the accept loop must run there too.
  TcpListener(boost::asio::any_io_executor ex, Options opts);

  // Listen binds host:port (port 0 picks a free one). Names are resolved
  // (IPv4 preferred when a name has both); an empty host listens on every
  // address: dual-stack "[::]" where IPv6 is available, else "0.0.0.0".
  // Errors read "listen tcp 127.0.0.1:8000: bind: Address already in use".
  Expected<void> Listen(const std::string& host, int port);
  bool IsOpen() const;
  int Port() const { return port_; }
  // Addr is the address as asked for ("127.0.0.1:8000", ":502").
  const std::string& Addr() const { return addr_; }
  size_t Open() const { return open_->load(); }

  // Accept takes connections until Close (then it returns success) or a
  // lasting accept error ("accept tcp ADDR: ..."). Each accepted socket is
  // created on next_executor() and handed to on_conn with its slot.
  boost::asio::awaitable<Expected<void>> Accept(
      std::function<boost::asio::any_io_executor()> next_executor,
      std::function<void(tcp::socket, ConnSlot)> on_conn);

  // Close stops accepting; call it on the listener's executor.
  void Close();

 private:
  tcp::acceptor acceptor_;
  Options opts_;
  std::shared_ptr<std::atomic<size_t>> open_ = std::make_shared<std::atomic<size_t>>(0);
  std::string addr_;
  int port_ = 0;
  bool closed_ = false;
};

}  // namespace platform::internal
