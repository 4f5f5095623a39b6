#pragma once
// IPRange: the host addresses of a network written in CIDR notation, walked
// one at a time without ever being materialised, so the size of a range
// costs nothing until it is walked.
//
// Host addresses: a range with no host bits is its one address, one with a
// single host bit both of its addresses, any larger one every address but
// the network and broadcast addresses (a /24 gives 254). Counting adds to
// the last 32 bits of an IPv4 address (also in its IPv4-in-IPv6 form) and to
// the last 64 bits of an IPv6 address.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace platform {

class IPRange {
 public:
  // Parse reads "address/prefix" (IPv4 or IPv6); the address is reduced to
  // its network. Errors: "missing prefix length", "invalid address %q",
  // "invalid prefix length %q".
  static Expected<IPRange> Parse(std::string_view cidr);

  // HostCount is the number of host addresses; nullopt when it does not fit
  // in 64 bits (an IPv6 range with 64 or more host bits).
  std::optional<uint64_t> HostCount() const;
  // HostBits is the width of the host part.
  int HostBits() const { return host_bits_; }
  bool IsV4() const { return v4_; }
  // Network is the network address with its prefix ("10.0.0.0/8").
  std::string Network() const;

  // Walker hands out the host addresses in ascending order.
  class Walker {
   public:
    explicit Walker(const IPRange& r);
    // Next is the next address in text form, or nullopt at the end.
    std::optional<std::string> Next();

   private:
    const IPRange& r_;
    uint64_t next_ = 0;  // offset from the network address
    uint64_t last_ = 0;  // last offset to hand out
    bool done_ = false;
  };
  Walker Walk() const { return Walker(*this); }

  // AddressAt is the text of the network address plus offset.
  std::string AddressAt(uint64_t offset) const;

 private:
  std::array<uint8_t, 16> net_{};  // IPv4 in the first 4 bytes
  bool v4_ = true;
  int prefix_ = 0;
  int host_bits_ = 0;
};

}  // namespace platform
