#pragma once
// The access settings a service's configuration record holds: the roles and
// the configured tokens (name, SHA-256 digest, role). Light enough for the
// configuration headers; the checks live in access.hpp.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace foundation::access {

// Roles grow: a role may do everything the roles below it may. kOpen marks a
// route that needs no token at all.
enum class Role : uint8_t { kOpen, kViewer, kOperator, kAdmin };
inline constexpr Role kOpen = Role::kOpen;
inline constexpr Role kViewer = Role::kViewer;
inline constexpr Role kOperator = Role::kOperator;
inline constexpr Role kAdmin = Role::kAdmin;

// RoleName: "open", "viewer", "operator", "admin".
std::string_view RoleName(Role r);
// ParseRole accepts the three roles a token may have (not "open").
std::optional<Role> ParseRole(std::string_view name);

using Digest = std::array<unsigned char, 32>;

// Sha256 digests bytes; Hex writes a digest as 64 lower-case hex digits.
Digest Sha256(std::string_view bytes);
std::string Hex(const Digest& d);

struct Token {
  std::string name;
  Digest sha256{};
  Role role = Role::kViewer;
};

// Settings: the "access" member of a service's configuration.
struct Settings {
  std::vector<Token> tokens;
  // /metrics needs a viewer's token too.
  bool metrics_need_token = false;

  bool Enabled() const { return !tokens.empty(); }
};

}  // namespace foundation::access
