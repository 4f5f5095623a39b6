#include "platform/modbus_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/modbus_reply.hpp"

namespace platform::modbus {

const char* ExceptionName(uint8_t code) {
  switch (code) {
    case 1:
      return "illegal function";
    case 2:
      return "illegal data address";
    case 3:
      return "illegal data value";
    case 4:
      return "server device failure";
    case 5:
      return "acknowledge";
    case 6:
      return "server device busy";
    case 7:
      return "negative acknowledge";
    case 8:
      return "memory parity error";
    case 10:
      return "gateway path unavailable";
    case 11:
      return "gateway target device failed to respond";
  }
  return "unknown exception";
}

namespace {

constexpr uint8_t kReadHolding = 3;
constexpr uint8_t kWriteMultiple = 16;
using reply::kHeader;

// The address of a host: an IPv6 or IPv4 literal as it is, a name resolved
// to its first IPv4 address.
Expected<sockaddr_storage> Resolve(const std::string& host, int port, socklen_t& len) {
  sockaddr_storage out{};
  if (host.find(':') != std::string::npos) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&out);
    std::string literal = host;
    if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']')
      literal = literal.substr(1, literal.size() - 2);
    if (::inet_pton(AF_INET6, literal.c_str(), &a6->sin6_addr) != 1)
      return Fail(fmt::format("lookup {}: not an IPv6 address", host));
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(uint16_t(port));
    len = sizeof(sockaddr_in6);
    return out;
  }
  auto* a4 = reinterpret_cast<sockaddr_in*>(&out);
  a4->sin_family = AF_INET;
  a4->sin_port = htons(uint16_t(port));
  len = sizeof(sockaddr_in);
  if (::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) return out;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res) return Fail(fmt::format("lookup {}: {}", host, ::gai_strerror(rc)));
  a4->sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  ::freeaddrinfo(res);
  return out;
}

std::string Dur(std::chrono::milliseconds d) { return log::FormatDuration(d); }

// CoarseNow: the monotonic clock at tick resolution, which the kernel keeps
// without reading the clock source; enough for idle time-outs of seconds.
std::chrono::steady_clock::time_point CoarseNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

timeval ToTimeval(std::chrono::milliseconds d) {
  if (d < std::chrono::milliseconds(1)) d = std::chrono::milliseconds(1);
  timeval tv{};
  tv.tv_sec = time_t(d.count() / 1000);
  tv.tv_usec = suseconds_t((d.count() % 1000) * 1000);
  return tv;
}

// ConnectWithin connects fd to the address within the time-out; 0 or an
// errno value (ETIMEDOUT when the time-out ran out).
int ConnectWithin(int fd, const sockaddr_storage& addr, socklen_t len,
                  std::chrono::milliseconds timeout) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return ETIMEDOUT;
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, int(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ETIMEDOUT;
    int err = 0;
    socklen_t elen = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) return errno;
    return err;
  }
}

}  // namespace

Client::Client(ClientOptions opts) : opts_(std::move(opts)) {}

Client::~Client() { Close(); }

std::string Client::Address() const { return fmt::format("{}:{}", opts_.host, opts_.port); }

bool Client::IsOpen() const { return fd_ >= 0; }

void Client::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  stale_reply_possible_ = false;
  broadcast_tid_.reset();
}

void Client::Touch() { last_use_ = CoarseNow(); }

bool Client::CloseIfIdle() {
  if (fd_ < 0 || opts_.idle_timeout <= std::chrono::milliseconds::zero()) return false;
  if (CoarseNow() - last_use_ <= opts_.idle_timeout) return false;
  Close();
  return true;
}

void Client::ApplyTimeout(std::chrono::milliseconds d) {
  if (fd_ < 0) return;
  // The kernel bounds each receive and send with the limit: a reply that
  // does not start within it, or a gap inside one, ends the exchange.
  const timeval tv = ToTimeval(d);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void Client::SetResponseTimeout(std::chrono::milliseconds d) {
  if (d == opts_.response_timeout) return;
  opts_.response_timeout = d;
  ApplyTimeout(d);
}

Expected<void> Client::Connect() {
  if (fd_ >= 0) return {};
  socklen_t len = 0;
  auto addr = Resolve(opts_.host, opts_.port, len);
  if (!addr) return Wrap("connect", addr.error());
  int fd = ::socket(addr->ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(fmt::format("connect: {}", std::strerror(errno)));
  if (int err = ConnectWithin(fd, *addr, len, opts_.connect_timeout); err != 0) {
    ::close(fd);
    if (err == ETIMEDOUT)
      return Fail(fmt::format("connect: timed out after {}", Dur(opts_.connect_timeout)),
                  ErrorKind::kDeadline);
    return Fail(fmt::format("connect: {}", std::strerror(err)));
  }
  // Blocking from here on: the kernel's time-outs bound every exchange.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fd_ = fd;
  ApplyTimeout(opts_.response_timeout);
  ++opens_;
  Touch();
  stale_reply_possible_ = false;
  broadcast_tid_.reset();
  return {};
}

Expected<void> Client::Ensure() {
  CloseIfIdle();
  return Connect();
}

Expected<void> Client::Prepare(uint8_t unit) {
  last_exception_.reset();
  // Refused before the connection is touched: such a request can never be
  // sent, and failing it as an exchange would cost the caller a reconnect.
  if (!Addressable(unit))
    return Fail(fmt::format("modbus: unit identifier {} not supported", unit));
  if (auto r = Ensure(); !r) return r;
  if (stale_reply_possible_) Flush();
  return {};
}

// Flush drops whatever the device sent that nobody asked for (an answer to
// a broadcast) without waiting for more.
void Client::Flush() {
  stale_reply_possible_ = false;
  uint8_t sink[256];
  while (::recv(fd_, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
}

Error Client::Failed(int err) {
  Touch();
  Close();
  if (err == ETIMEDOUT || err == EAGAIN || err == EWOULDBLOCK)
    return Error(fmt::format("modbus: no reply within {}", Dur(opts_.response_timeout)),
                 ErrorKind::kDeadline);
  if (err == ECONNRESET) return Error("modbus: connection closed by the device");
  if (err == EPIPE) return Error("modbus: connection broken");
  return Error(fmt::format("modbus: {}", std::strerror(err)));
}

Error Client::Invalid() {
  Touch();
  Close();
  return Error("modbus: Invalid data");
}

Expected<void> Client::SendFrame(uint8_t unit, const uint8_t* pdu, size_t len) {
  ++tid_;
  frame_[0] = uint8_t(tid_ >> 8);
  frame_[1] = uint8_t(tid_);
  frame_[2] = 0;
  frame_[3] = 0;
  frame_[4] = uint8_t((len + 1) >> 8);
  frame_[5] = uint8_t(len + 1);
  frame_[6] = unit;
  if (pdu != frame_ + kHeader) std::memcpy(frame_ + kHeader, pdu, len);
  const size_t total = kHeader + len;
  size_t sent = 0;
  while (sent < total) {
    const ssize_t n = ::send(fd_, frame_ + sent, total - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Failed(errno));
    }
    sent += size_t(n);
  }
  return {};
}

// ReceiveReply reads the reply to the request just sent. One receive takes
// a whole reply on a healthy link; the loop is for replies that arrive in
// pieces and for a late answer to a broadcast ahead of the reply.
Expected<void> Client::ReceiveReply(uint8_t function) {
  size_t got = 0;
  for (;;) {
    const reply::Step step =
        reply::Next(std::span<const uint8_t>(frame_, got), tid_, broadcast_tid_);
    if (step.scan == reply::Scan::kInvalid) return std::unexpected(Invalid());
    if (step.scan == reply::Scan::kSkip) {
      // The gateway answered the broadcast after all: skip that frame.
      std::memmove(frame_, frame_ + step.size, got - step.size);
      got -= step.size;
      broadcast_tid_.reset();
      continue;
    }
    if (step.scan == reply::Scan::kReply) {
      // Bytes past the reply belong to nothing asked for: dropped before
      // the next exchange.
      if (got > step.size) stale_reply_possible_ = true;
      reply_len_ = step.size - kHeader;
      break;
    }
    const ssize_t n = ::recv(fd_, frame_ + got, sizeof frame_ - got, 0);
    if (n > 0) {
      got += size_t(n);
      continue;
    }
    if (n == 0) return std::unexpected(Failed(ECONNRESET));
    if (errno == EINTR) continue;
    return std::unexpected(Failed(errno));
  }
  Touch();
  const reply::Verdict verdict = reply::Classify(Reply(), function);
  if (verdict.kind == reply::Kind::kException) {
    // A complete exception reply: the connection is in step and stays open.
    last_exception_ = verdict.exception;
    return platform::Fail(fmt::format("modbus: exception {} ({})", verdict.exception,
                                      ExceptionName(verdict.exception)));
  }
  if (verdict.kind != reply::Kind::kAnswer) return std::unexpected(Invalid());
  return {};
}

Expected<void> Client::Exchange(uint8_t unit, const uint8_t* pdu, size_t len) {
  if (auto r = SendFrame(unit, pdu, len); !r) return r;
  return ReceiveReply(pdu[0]);
}

Expected<void> Client::ReadHoldingRegisters(uint8_t unit, uint16_t addr, std::span<uint16_t> out) {
  const size_t count = out.size();
  if (count < 1 || count > kMaxReadQuantity)
    return Fail(fmt::format("modbus: read quantity {} out of range 1-{}", count, kMaxReadQuantity));
  if (unit == kBroadcastUnit) return Fail("modbus: a read from the broadcast unit 0 has no reply");
  if (auto r = Prepare(unit); !r) return r;
  const uint8_t pdu[5] = {kReadHolding, uint8_t(addr >> 8), uint8_t(addr), uint8_t(count >> 8),
                          uint8_t(count)};
  if (auto r = Exchange(unit, pdu, sizeof pdu); !r) return r;
  if (!reply::ReadPayload(Reply(), out)) return std::unexpected(Invalid());
  return {};
}

Expected<std::vector<uint16_t>> Client::ReadHoldingRegisters(uint8_t unit, uint16_t addr,
                                                             uint16_t count) {
  if (count < 1 || count > kMaxReadQuantity)
    return Fail(fmt::format("modbus: read quantity {} out of range 1-{}", count, kMaxReadQuantity));
  std::vector<uint16_t> out(count);
  if (auto r = ReadHoldingRegisters(unit, addr, std::span<uint16_t>(out)); !r)
    return std::unexpected(r.error());
  return out;
}

Expected<void> Client::WriteMultipleRegisters(uint8_t unit, uint16_t addr,
                                              std::span<const uint16_t> values) {
  if (values.empty() || values.size() > kMaxWriteQuantity)
    return Fail(fmt::format("modbus: write quantity {} out of range 1-{}", values.size(),
                            kMaxWriteQuantity));
  if (auto r = Prepare(unit); !r) return r;
  // The PDU is built in place, behind the header SendFrame puts before it.
  uint8_t* pdu = frame_ + kHeader;
  const size_t n = values.size();
  pdu[0] = kWriteMultiple;
  pdu[1] = uint8_t(addr >> 8);
  pdu[2] = uint8_t(addr);
  pdu[3] = uint8_t(n >> 8);
  pdu[4] = uint8_t(n);
  pdu[5] = uint8_t(2 * n);
  for (size_t i = 0; i < n; ++i) {
    pdu[6 + 2 * i] = uint8_t(values[i] >> 8);
    pdu[7 + 2 * i] = uint8_t(values[i]);
  }
  const size_t len = 6 + 2 * n;
  if (unit == kBroadcastUnit) {
    // Unit 0 is never answered: the request is sent and nothing is read.
    if (auto r = SendFrame(unit, pdu, len); !r) return r;
    Touch();
    broadcast_tid_ = tid_;
    stale_reply_possible_ = true;
    return {};
  }
  if (auto r = Exchange(unit, pdu, len); !r) return r;
  if (!reply::WriteEcho(Reply(), addr, n)) return std::unexpected(Invalid());
  return {};
}

}  // namespace platform::modbus
