#include "platform/tcp_probe.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// Sockets open at once; the rest of the targets wait for a free one.
constexpr size_t kMaxOpen = 256;

std::string hostPort(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

struct AddrFree {
  void operator()(addrinfo* a) const {
    if (a) ::freeaddrinfo(a);
  }
};

// Probe: one target between its resolution and its outcome.
struct Probe {
  std::unique_ptr<addrinfo, AddrFree> addrs;
  const addrinfo* next = nullptr;  // the address to try after the current one
  int fd = -1;
  int err = ETIMEDOUT;  // the last address's failure
  bool done = false;

  ~Probe() { closeFd(); }
  void closeFd() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // Start connects to the next address; false when none is left (done).
  // An address that accepts or fails at once settles without a poll.
  bool Start() {
    while (next) {
      const addrinfo* ai = next;
      next = ai->ai_next;
      fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) {
        err = errno;
        continue;
      }
      if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
        Settle(0);
        return false;
      }
      if (errno == EINPROGRESS) return true;
      err = errno;
      closeFd();
    }
    done = true;
    return false;
  }

  // Settle ends the current attempt with its outcome; a failure moves on to
  // the next address.
  void Settle(int so) {
    closeFd();
    if (so == 0) {
      err = 0;
      done = true;
      return;
    }
    err = so;
  }
};

Expected<void> outcome(const ProbeTarget& t, int err) {
  if (err == 0) return {};
  const std::string addr = hostPort(t.host, t.port);
  if (err == ETIMEDOUT) return Fail("dial tcp " + addr + ": i/o timeout");
  return Fail("dial tcp " + addr + ": connect: " + std::strerror(err));
}

}  // namespace

std::vector<Expected<void>> ProbeTCPAll(const std::vector<ProbeTarget>& targets,
                                        std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::vector<Expected<void>> out(targets.size());
  std::vector<Probe> probes(targets.size());
  std::vector<size_t> waiting;  // resolved, not started yet
  for (size_t i = 0; i < targets.size(); ++i) {
    const auto& t = targets[i];
    const std::string addr = hostPort(t.host, t.port);
    if (t.port <= 0 || t.port > 65535) {
      out[i] = Fail("dial tcp " + addr + ": invalid port");
      probes[i].done = true;
      continue;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(t.port);
    if (int rc = ::getaddrinfo(t.host.c_str(), service.c_str(), &hints, &res); rc != 0) {
      out[i] = Fail("dial tcp " + addr + ": lookup " + t.host + ": " + ::gai_strerror(rc));
      probes[i].done = true;
      continue;
    }
    probes[i].addrs.reset(res);
    probes[i].next = res;
    waiting.push_back(i);
  }
  std::reverse(waiting.begin(), waiting.end());  // started from the back, in order

  std::vector<size_t> open;  // probes with a connect in flight
  std::vector<pollfd> fds;
  for (;;) {
    while (open.size() < kMaxOpen && !waiting.empty()) {
      const size_t i = waiting.back();
      waiting.pop_back();
      if (probes[i].Start()) open.push_back(i);
    }
    if (open.empty()) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    fds.clear();
    for (size_t i : open) fds.push_back(pollfd{probes[i].fd, POLLOUT, 0});
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    std::vector<size_t> still;
    for (size_t k = 0; k < open.size(); ++k) {
      Probe& p = probes[open[k]];
      if (fds[k].revents == 0) {
        still.push_back(open[k]);
        continue;
      }
      int so = 0;
      socklen_t len = sizeof so;
      if (::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &so, &len) != 0) so = errno;
      p.Settle(so);
      // A failed address gives way to the target's next one, if time is left.
      if (!p.done && Clock::now() < deadline && p.Start()) still.push_back(open[k]);
    }
    open = std::move(still);
  }
  for (size_t i = 0; i < targets.size(); ++i) {
    if (!probes[i].addrs) continue;  // settled before any connect
    Probe& p = probes[i];
    // Still connecting, or never started: the limit ran out.
    if (p.fd >= 0 || (!p.done && p.next)) p.err = ETIMEDOUT;
    out[i] = outcome(targets[i], p.err);
  }
  return out;
}

Expected<void> ProbeTCP(const std::string& host, int port, std::chrono::milliseconds limit) {
  return std::move(ProbeTCPAll({ProbeTarget{host, port}}, limit).front());
}

}  // namespace platform
