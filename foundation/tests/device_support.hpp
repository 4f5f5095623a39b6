#pragma once
// A small real driver for the device kit's tests: a device is a loopback TCP
// peer; connecting opens a socket, a probe sends one byte and waits for it
// to come back. EchoPeer is a healthy device; testsupport::FullBacklog a
// dead one (connect never completes) and testsupport::Blackhole one that
// accepts and never answers.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>
#include <any>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/device/driver.hpp"

namespace devicetest {

using platform::Context;
using platform::Expected;

// Peer: where a device listens.
struct Peer {
  std::string host;
  int port = 0;
};

class TcpConn : public foundation::device::Connection {
 public:
  explicit TcpConn(int fd) : fd_(fd) {}
  ~TcpConn() override { ::close(fd_); }
  int Fd() const { return fd_; }

 private:
  int fd_;
};

// TcpDriver: settings are a Peer.
class TcpDriver : public foundation::device::Driver {
 public:
  explicit TcpDriver(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  Expected<std::unique_ptr<foundation::device::Connection>> Connect(const Context& ctx,
                                                                    const std::string& key,
                                                                    const std::any& s) override {
    connects_++;
    const Peer& p = std::any_cast<const Peer&>(s);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(p.port));
    inet_pton(AF_INET, p.host.c_str(), &a.sin_addr);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return platform::Fail("socket");
    auto conn = std::make_unique<TcpConn>(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      pollfd pf{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      if (!waitFor(ctx, pf))
        return platform::Fail("connect " + key + ": timed out", platform::ErrorKind::kDeadline);
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return platform::Fail("connect " + key + ": refused");
    }
    return std::unique_ptr<foundation::device::Connection>(std::move(conn));
  }

  Expected<void> Probe(const Context& ctx, foundation::device::Connection& c) override {
    int fd = static_cast<TcpConn&>(c).Fd();
    char b = 'p';
    if (::send(fd, &b, 1, MSG_NOSIGNAL) != 1) return platform::Fail("send");
    pollfd pf{fd, POLLIN, 0};
    if (!waitFor(ctx, pf))
      return platform::Fail("probe: timed out", platform::ErrorKind::kDeadline);
    if (::recv(fd, &b, 1, 0) != 1) return platform::Fail("probe: closed");
    return {};
  }

  int Connects() const { return connects_.load(); }

 private:
  // waitFor polls in short slices so that a stopped job ends at once.
  bool waitFor(const Context& ctx, pollfd& pf) const {
    const auto until = std::chrono::steady_clock::now() + timeout_;
    while (!ctx.Done() && std::chrono::steady_clock::now() < until)
      if (::poll(&pf, 1, 20) > 0) return true;
    return false;
  }

  std::chrono::milliseconds timeout_;
  std::atomic<int> connects_{0};
};

// EchoPeer answers every byte with the same byte, one thread per connection.
class EchoPeer {
 public:
  EchoPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 64) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("echo peer: cannot listen");
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { acceptLoop(); });
  }
  ~EchoPeer() {
    stop_ = true;
    accept_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  Peer Addr() const { return {"127.0.0.1", port_}; }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      conns_.emplace_back([this, c] {
        char b;
        while (!stop_) {
          pollfd q{c, POLLIN, 0};
          if (::poll(&q, 1, 50) <= 0) continue;
          if (::recv(c, &b, 1, 0) != 1) break;
          (void)::send(c, &b, 1, MSG_NOSIGNAL);
        }
        ::close(c);
      });
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::vector<std::thread> conns_;
};

// Threads counts the threads of this process.
inline size_t Threads() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// WaitFor polls cond for up to 30 s.
template <typename F>
bool WaitFor(F cond, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace devicetest
