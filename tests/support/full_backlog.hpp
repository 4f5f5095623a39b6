#pragma once
// FullBacklog: a device that never answers, as a dead device on a real
// network looks: a loopback listener that is never accepted from and whose
// accept queue is full, so that the kernel drops every further connection
// attempt and the client's connect runs into its own time limit. Bind it to
// any address of 127.0.0.0/8 to stand for a device at that address.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

class FullBacklog {
 public:
  // port 0 picks a free one.
  explicit FullBacklog(const std::string& host = "127.0.0.1", int port = 0) : host_(host) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1)
      throw std::runtime_error("full backlog: not an IPv4 address: " + host);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 0) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("full backlog: cannot listen on " + host);
    port_ = ntohs(a.sin_port);
    // Fill the accept queue: connect until an attempt no longer completes.
    // A loopback connect completes at once while there is room (the first
    // is given a generous second, as it must complete), so a short wait
    // tells a dropped one.
    for (int i = 0; i < 16; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (c < 0) break;
      fillers_.push_back(c);
      int r = ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      if (r != 0) {
        pollfd p{c, POLLOUT, 0};
        if (::poll(&p, 1, i == 0 ? 1000 : 20) <= 0) {
          if (i == 0) break;
          return;  // this one hangs: the queue is full
        }
      }
    }
    throw std::runtime_error("full backlog: the accept queue of " + host + " does not fill");
  }
  ~FullBacklog() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  FullBacklog(const FullBacklog&) = delete;
  FullBacklog& operator=(const FullBacklog&) = delete;

  const std::string& Host() const { return host_; }
  int Port() const { return port_; }

 private:
  std::string host_;
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace testsupport
