#pragma once
// IsIPAddress: text is a literal IPv4 or IPv6 address (no host name, no
// port, no zone).

#include <arpa/inet.h>

#include <string>
#include <string_view>

namespace platform {

inline bool IsIPAddress(std::string_view text) {
  std::string s(text);
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace platform
