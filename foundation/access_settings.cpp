/*
 * Maps roles to their names and back, and digests bytes and prints digests as hex, without keeping
 * any state.
 */
#include "foundation/access_settings.hpp"

#include <openssl/evp.h>

namespace foundation::access {

std::string_view RoleName(Role r) {
  switch (r) {
    case Role::kOpen:
      return "open";
    case Role::kViewer:
      return "viewer";
    case Role::kOperator:
      return "operator";
    case Role::kAdmin:
      return "admin";
  }
  // Reached only by a value outside the enum, which then reads as the highest role.
  return "admin";
}

std::optional<Role> ParseRole(std::string_view name) {
  // The match is exact, so "Viewer" gives nullopt.
  for (Role r : {Role::kViewer, Role::kOperator, Role::kAdmin})
    if (RoleName(r) == name) return r;
  return std::nullopt;
}

Digest Sha256(std::string_view bytes) {
  Digest d{};
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

std::string Hex(const Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(d.size() * 2);
  for (unsigned char b : d) {
    // High half first: 0x3f gives '3', then 'f'.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace foundation::access
