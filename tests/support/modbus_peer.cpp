/*
 * Builds Modbus TCP frames byte by byte, with counts that can be made to disagree with the
 * content, and exchanges them over a blocking loopback socket. The PDU builders feed Frame, which
 * adds the header, and Concat joins frames for a single Send. Reads wait in poll first, so a
 * silent server costs no more than the time limit.
 */
#include "tests/support/modbus_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace testsupport::modbus {

Bytes Frame(uint16_t tid, uint8_t unit, const Bytes& pdu, int length, uint16_t proto) {
  // The length field counts the unit byte plus the PDU: a 5-byte read request gives 6. An override
  // changes only this field, not the bytes that follow.
  size_t len = length >= 0 ? size_t(length) : pdu.size() + 1;
  Bytes out = {
      uint8_t(tid >> 8), uint8_t(tid), uint8_t(proto >> 8), uint8_t(proto), uint8_t(len >> 8),
      uint8_t(len),      unit};
  out.insert(out.end(), pdu.begin(), pdu.end());
  return out;
}

Bytes ReadPdu(uint16_t addr, uint16_t qty) {
  return {3, uint8_t(addr >> 8), uint8_t(addr), uint8_t(qty >> 8), uint8_t(qty)};
}

Bytes WritePdu(uint16_t addr, const std::vector<uint16_t>& values, int qty, int bc) {
  size_t q = qty >= 0 ? size_t(qty) : values.size();
  // Two values give quantity 2 and byte count 4. The count is cut to one byte, so 128 values would
  // send 0.
  size_t b = bc >= 0 ? size_t(bc) : 2 * values.size();
  Bytes out = {16, uint8_t(addr >> 8), uint8_t(addr), uint8_t(q >> 8), uint8_t(q), uint8_t(b)};
  for (uint16_t v : values) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
  }
  return out;
}

Bytes Exc(uint16_t tid, uint8_t unit, uint8_t fc, uint8_t code) {
  // The high bit marks an exception: function 3 is answered as 0x83.
  return Frame(tid, unit, {uint8_t(fc | 0x80), code});
}

Bytes Concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Peer::Peer(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  // Closed by hand on failure, because the destructor does not run when the constructor throws.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect to port " + std::to_string(port) + " failed");
  }
  // Without this, the second piece of a split frame could be held back until the first is
  // acknowledged.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Peer::~Peer() { Close(); }

void Peer::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Peer::Send(const Bytes& b) {
  // MSG_NOSIGNAL turns a broken connection into false instead of a SIGPIPE that ends the test.
  return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size());
}

std::optional<Bytes> Peer::Answer(std::chrono::milliseconds limit, bool* silent) {
  Bytes out;
  if (!ReadN(out, 7, limit, silent)) return std::nullopt;
  size_t len = size_t(out[4] << 8 | out[5]);
  // The unit byte is already read, so length 6 leaves 5 bytes. Zero is rejected first, as len - 1
  // would wrap around.
  if (len < 1 || !ReadN(out, len - 1, limit, silent)) return std::nullopt;
  return out;
}

bool Peer::ClosedWithin(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    uint8_t b[512];
    // Pending data is discarded; end of stream and a reset both count as closed.
    if (::recv(fd_, b, sizeof b, 0) <= 0) return true;
  }
  return false;
}

// Only a timeout sets *silent; otherwise it is left untouched, so callers initialise it.
bool Peer::ReadN(Bytes& out, size_t n, std::chrono::milliseconds limit, bool* silent) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (n > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) {
      if (silent) *silent = true;
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) continue;
    uint8_t b[512];
    // Never takes more than n, leaving the next frame in the socket.
    auto got = ::recv(fd_, b, std::min(n, sizeof b), 0);
    if (got <= 0) return false;
    out.insert(out.end(), b, b + got);
    n -= size_t(got);
  }
  return true;
}

}  // namespace testsupport::modbus
