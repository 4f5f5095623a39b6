/*
 * Gives every IP address a single spelling by parsing it to binary and printing it again.
 */
#include "paneld/src/config/address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace paneld::config {

std::string NormalizeIP(std::string_view text) {
  const std::string s(text);
  in_addr v4{};
  char buf[INET6_ADDRSTRLEN] = {};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return inet_ntop(AF_INET, &v4, buf, sizeof buf);
  in6_addr v6{};
  // Text that is no address comes back unchanged, with no error.
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return s;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
    return inet_ntop(AF_INET, &v4, buf, sizeof buf);
  }
  return inet_ntop(AF_INET6, &v6, buf, sizeof buf);
}

}  // namespace paneld::config
