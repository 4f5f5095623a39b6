/*
 * Checks a request path from both ends, cutting off the fixed prefix, the suffix and the letter,
 * then reads what remains as the output index.
 */
#include "switchsim/src/api/cgi_path.hpp"

#include <limits>

namespace switchsim::api {

std::optional<SwitchCommand> ParseSwitchPath(std::string_view path) {
  constexpr std::string_view kPrefix = "/protect/rb";
  constexpr std::string_view kSuffix = ".cgi";
  if (!path.starts_with(kPrefix) || !path.ends_with(kSuffix)) return std::nullopt;
  std::string_view mid = path.substr(kPrefix.size());
  if (mid.size() < kSuffix.size() + 2) return std::nullopt;  // at least one digit and the letter
  mid.remove_suffix(kSuffix.size());
  char letter = mid.back();
  if (letter != 'n' && letter != 'f') return std::nullopt;
  mid.remove_suffix(1);

  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t index = 0;
  for (char c : mid) {
    if (c < '0' || c > '9') return std::nullopt;
    // index * 10 + digit fits exactly when index is at most (kMax - digit) / 10; once at kMax,
    // further digits keep it there.
    int digit = c - '0';
    // Saturate, and keep checking that the rest are digits.
    index = index > (kMax - digit) / 10 ? kMax : index * 10 + digit;
  }
  return SwitchCommand{index, letter == 'n'};
}

}  // namespace switchsim::api
