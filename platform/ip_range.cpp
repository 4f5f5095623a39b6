/*
 * Turns CIDR text into a masked network address and enumerates the addresses above it. Parse does
 * the checking and clears the host bits; after that an address is the stored network plus an
 * offset, computed on demand. The walker is only a counter of offsets that asks the range for
 * text, so it holds a reference and the range must outlive it.
 */
#include "platform/ip_range.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace platform {

namespace {

// lowWidth is how many trailing bits counting may add to: 32 for IPv4 and
// IPv4-in-IPv6 addresses, 64 for other IPv6 addresses.
bool isV4Mapped(const std::array<uint8_t, 16>& a) {
  for (int i = 0; i < 10; ++i)
    if (a[i] != 0) return false;
  return a[10] == 0xff && a[11] == 0xff;
}

}  // namespace

Expected<IPRange> IPRange::Parse(std::string_view cidr) {
  auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return Fail("missing prefix length");
  std::string addr(cidr.substr(0, slash));
  std::string_view plen = cidr.substr(slash + 1);
  IPRange r;
  if (inet_pton(AF_INET, addr.c_str(), r.net_.data()) == 1) {
    r.v4_ = true;
  } else if (inet_pton(AF_INET6, addr.c_str(), r.net_.data()) == 1) {
    r.v4_ = false;
  } else {
    return Fail(fmt::format("invalid address \"{}\"", addr));
  }
  const int width = r.v4_ ? 32 : 128;
  int p = -1;
  // from_chars accepts a minus sign and stops at the first non-digit, hence the tests on p and end
  // below.
  auto [end, ec] = std::from_chars(plen.data(), plen.data() + plen.size(), p);
  if (plen.empty() || ec != std::errc() || end != plen.data() + plen.size() || p < 0 || p > width ||
      (plen.size() > 1 && plen[0] == '0'))
    return Fail(fmt::format("invalid prefix length \"{}\"", plen));
  r.prefix_ = p;
  r.host_bits_ = width - p;
  // Reduce to the network address.
  const int bytes = width / 8;
  for (int i = 0; i < bytes; ++i) {
    int keep = std::clamp(p - i * 8, 0, 8);
    uint8_t mask = keep == 0 ? 0 : uint8_t(0xff << (8 - keep));
    r.net_[i] &= mask;
  }
  return r;
}

std::optional<uint64_t> IPRange::HostCount() const {
  const int h = host_bits_;
  if (h == 0) return 1;
  if (h == 1) return 2;
  if (h >= 64) return std::nullopt;
  return (uint64_t(1) << h) - 2;
}

std::string IPRange::Network() const { return AddressAt(0) + "/" + std::to_string(prefix_); }

std::string IPRange::AddressAt(uint64_t offset) const {
  std::array<uint8_t, 16> a = net_;
  char buf[INET6_ADDRSTRLEN] = {};
  if (v4_) {
    uint32_t v = (uint32_t(a[0]) << 24) | (uint32_t(a[1]) << 16) | (uint32_t(a[2]) << 8) | a[3];
    v += uint32_t(offset);
    for (int i = 0; i < 4; ++i) a[i] = uint8_t(v >> (24 - 8 * i));
    inet_ntop(AF_INET, a.data(), buf, sizeof buf);
    return buf;
  }
  const int low_bytes = isV4Mapped(a) ? 4 : 8;
  uint64_t v = 0;
  for (int i = 16 - low_bytes; i < 16; ++i) v = (v << 8) | a[i];
  // A carry stays inside the counted bytes, because only those are written back.
  v += offset;
  for (int i = 15; i >= 16 - low_bytes; --i) {
    a[i] = uint8_t(v & 0xff);
    v >>= 8;
  }
  inet_ntop(AF_INET6, a.data(), buf, sizeof buf);
  return buf;
}

IPRange::Walker::Walker(const IPRange& r) : r_(r) {
  const int h = r.host_bits_;
  if (h <= 1) {
    next_ = 0;
    last_ = h == 0 ? 0 : 1;
  } else {
    next_ = 1;
    // A range wider than the counting part walks the counting part only.
    const int bits = std::min(h, 64);
    // A /30 has two host bits, so offsets 1 and 2 are handed out. Shifting by 64 would be
    // undefined, hence the separate case.
    last_ = (bits == 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1) - 1;
  }
}

std::optional<std::string> IPRange::Walker::Next() {
  if (done_) return std::nullopt;
  std::string s = r_.AddressAt(next_);
  if (next_ == last_)
    done_ = true;
  else
    ++next_;
  return s;
}

}  // namespace platform
