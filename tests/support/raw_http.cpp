/*
 * Drives a non-blocking loopback socket with send, recv and poll, so a peer that stalls ends in a
 * failed step instead of a hung test. Incoming bytes collect in buf_: Fill appends to it and
 * ReadResponse consumes it from the front, so bytes beyond one answer stay for the next call on
 * the same connection. WaitClosed reads the socket directly and drops what it gets, so it belongs
 * after the last answer a test wants. Close discards the buffer together with the descriptor, and
 * Connect starts with it, so one object can be used for several connections in turn.
 */
#include "tests/support/raw_http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The clamp at zero matters because poll takes a negative timeout as no limit; a deadline already
// past becomes one check without waiting.
int MsUntil(SteadyClock::time_point until) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
  return static_cast<int>(std::max<int64_t>(0, d.count()));
}

std::string Lower(std::string s) {
  // tolower is undefined for negative values other than EOF, which bytes above 0x7F would be where
  // char is signed.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  // For " a b " b stops at 1 and e at 4, giving "a b"; a string of spaces leaves b equal to e and
  // gives an empty result.
  return s.substr(b, e - b);
}

}  // namespace

RawConn::~RawConn() { Close(); }

bool RawConn::Connect(int port, std::chrono::milliseconds limit) {
  Close();
  // Non-blocking mode lets connect return at once so that poll can apply the limit. Close-on-exec
  // keeps the descriptor out of programs the test starts, where a copy would hold the connection
  // open after Close.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int r = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // EINPROGRESS is the normal answer of a non-blocking connect; other errors are final.
  if (r < 0 && errno != EINPROGRESS) {
    Close();
    return false;
  }
  pollfd p{fd_, POLLOUT, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) {
    Close();
    return false;
  }
  // Poll also wakes for a refused connection, so being ready only means the attempt has ended;
  // SO_ERROR tells how.
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) {
    Close();
    return false;
  }
  return true;
}

namespace {

// serverRxQueue finds the server side of a loopback connection in
// /proc/net/tcp (local port `server`, remote port `client`) and returns its
// receive queue; nullopt while there is no such socket.
std::optional<unsigned long> serverRxQueue(int server, int client) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues;
    f >> slot >> local >> remote >> state >> queues;
    auto portOf = [](const std::string& addr) {
      auto colon = addr.rfind(':');
      // Ports are in hex here: "0100007F:1F90" gives 8080.
      return colon == std::string::npos ? -1 : int(std::stoul(addr.substr(colon + 1), nullptr, 16));
    };
    // Both ports must match in this order, because the client's own end of the connection is in
    // the same table with the ports swapped.
    if (portOf(local) != server || portOf(remote) != client) continue;
    // The field is "tx:rx" in hex, so "00000000:0000001A" means 26 bytes not yet read by the
    // server.
    auto colon = queues.find(':');
    if (colon == std::string::npos) continue;
    return std::stoul(queues.substr(colon + 1), nullptr, 16);
  }
  return std::nullopt;
}

}  // namespace

bool RawConn::WaitServerRead(std::chrono::milliseconds limit) const {
  sockaddr_in self{}, peer{};
  socklen_t len = sizeof self;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &len) != 0) return false;
  len = sizeof peer;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
  const int client = ntohs(self.sin_port), server = ntohs(peer.sin_port);
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // A missing row is not taken for an empty queue; polling goes on until a row reports zero.
    if (auto q = serverRxQueue(server, client); q && *q == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool RawConn::Send(const std::string& bytes) {
  size_t off = 0;
  // One deadline covers the whole message, however many partial sends it takes.
  auto until = SteadyClock::now() + std::chrono::seconds(10);
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error, where SIGPIPE would
    // by default end the test program.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, MsUntil(until)) != 1) return false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
  return true;
}

// Returns after the first successful recv, however few bytes it brought, so callers loop until
// they have what they need. The recv comes before the poll, so data that has already arrived is
// taken even when the deadline is past.
bool RawConn::Fill(SteadyClock::time_point until) {
  for (;;) {
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n > 0) {
      buf_.append(tmp, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, MsUntil(until)) != 1) return false;
  }
}

std::optional<RawResponse> RawConn::ReadResponse(std::chrono::milliseconds limit) {
  if (fd_ < 0) return std::nullopt;
  auto until = SteadyClock::now() + limit;
  size_t end;
  // The buffer is searched before the socket is read, so a pipelined answer that came with the
  // previous one is found without waiting.
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
    if (!Fill(until)) return std::nullopt;
  std::string head = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  RawResponse res;
  size_t line_end = head.find("\r\n");
  res.status_line = head.substr(0, line_end);
  auto sp = res.status_line.find(' ');
  if (sp == std::string::npos) return std::nullopt;
  // For "HTTP/1.1 200 OK" sp is 8 and atoi reads "200 OK" as 200.
  res.status = std::atoi(res.status_line.c_str() + sp + 1);
  // A head with no header lines has no line break left, so pos starts at the end and the loop is
  // skipped.
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos)
      res.headers[Lower(Trim(line.substr(0, colon)))] = Trim(line.substr(colon + 1));
    pos = e + 2;
  }
  // These statuses carry no body whatever their headers say; waiting for the Content-Length of a
  // 304 would run into the time-out. An interim 1xx is returned by itself, and the next call reads
  // the final answer.
  bool no_body = res.status / 100 == 1 || res.status == 204 || res.status == 304;
  if (no_body) return res;
  if (Lower(res.Header("transfer-encoding")).find("chunked") != std::string::npos) {
    for (;;) {
      size_t le;
      while ((le = buf_.find("\r\n")) == std::string::npos)
        if (!Fill(until)) return std::nullopt;
      // For "5\r\nhello\r\n" le is 1 and size 5; three bytes go with the size line, then seven are
      // awaited: five of data and the line break after them. strtoul stops at a ";", so chunk
      // extensions are ignored.
      size_t size = std::strtoul(buf_.substr(0, le).c_str(), nullptr, 16);
      buf_.erase(0, le + 2);
      while (buf_.size() < size + 2)
        if (!Fill(until)) return std::nullopt;
      res.body += buf_.substr(0, size);
      buf_.erase(0, size + 2);
      if (size == 0) return res;
    }
  }
  if (res.headers.count("content-length")) {
    size_t n = std::strtoul(res.Header("content-length").c_str(), nullptr, 10);
    while (buf_.size() < n)
      if (!Fill(until)) return std::nullopt;
    res.body = buf_.substr(0, n);
    buf_.erase(0, n);
    return res;
  }
  // With neither header the body is whatever arrives until Fill returns false.
  while (Fill(until)) {
  }
  res.body = std::move(buf_);
  // A moved-from string has an unspecified value, so it is emptied explicitly before later reads
  // append to it.
  buf_.clear();
  return res;
}

bool RawConn::WaitClosed(std::chrono::milliseconds limit) {
  if (fd_ < 0) return true;
  auto until = SteadyClock::now() + limit;
  for (;;) {
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n == 0) return true;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // Other errors, such as a reset, count as closed too.
    if (errno != EAGAIN && errno != EWOULDBLOCK) return true;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, MsUntil(until)) != 1) return false;
  }
}

void RawConn::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void RawConn::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting the descriptor makes a second Close harmless; otherwise the destructor could close
  // an unrelated file that had been given the same number.
  fd_ = -1;
  buf_.clear();
}

std::optional<RawResponse> Fetch(int port, const std::string& request,
                                 std::chrono::milliseconds limit) {
  // The limit applies to connecting and to reading separately, and Send has its own ten seconds,
  // so a limit of 10 s allows about 30 s in all. The connection closes on return.
  RawConn c;
  if (!c.Connect(port, limit)) return std::nullopt;
  if (!c.Send(request)) return std::nullopt;
  return c.ReadResponse(limit);
}

}  // namespace testsupport
