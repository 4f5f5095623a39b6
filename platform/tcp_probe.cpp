#include "platform/tcp_probe.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

std::string hostPort(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// tryConnect: 0 when the address accepted, otherwise the errno.
int tryConnect(const addrinfo* ai, std::chrono::steady_clock::time_point deadline) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return errno;
  int err = 0;
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      err = ETIMEDOUT;
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        int so = 0;
        socklen_t len = sizeof so;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len) != 0) so = errno;
        err = so;
        break;
      }
    }
  }
  ::close(fd);
  return err;
}

}  // namespace

Expected<void> ProbeTCP(const std::string& host, int port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string addr = hostPort(host, port);
  if (port <= 0 || port > 65535) return Fail("dial tcp " + addr + ": invalid port");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0)
    return Fail("dial tcp " + addr + ": lookup " + host + ": " + ::gai_strerror(rc));
  int err = ETIMEDOUT;
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    err = tryConnect(ai, deadline);
    if (err == 0) break;
  }
  ::freeaddrinfo(res);
  if (err == 0) return {};
  if (err == ETIMEDOUT) return Fail("dial tcp " + addr + ": i/o timeout");
  return Fail("dial tcp " + addr + ": connect: " + std::strerror(err));
}

}  // namespace platform
