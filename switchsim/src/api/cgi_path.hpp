#pragma once
// The board's switching paths: /protect/rb<N>n.cgi (on) and /protect/rb<N>f.cgi (off).

#include <cstdint>
#include <optional>
#include <string_view>

namespace switchsim::api {

struct SwitchCommand {
  // Output index; a number too large for int64 becomes the largest int64,
  // which no board has, so it is refused like any other missing output.
  int64_t index = 0;
  bool on = false;
};

// ParseSwitchPath accepts exactly "/protect/rb" + ASCII digits (leading zeros
// allowed) + "n" or "f" + ".cgi"; anything else is nullopt.
std::optional<SwitchCommand> ParseSwitchPath(std::string_view path);

}  // namespace switchsim::api
