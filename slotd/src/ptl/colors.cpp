/*
 * Looks a colour name up in the shared table, rewriting it in place on a match and leaving it
 * unchanged on a failure.
 */
#include "slotd/src/ptl/colors.hpp"

#include <fmt/format.h>

#include "slotd/src/ptl/constants.hpp"

namespace slotd::ptl {

platform::Expected<void> NormalizeColor(std::string& name, std::string_view where) {
  if (name.empty()) return {};
  if (auto known = FindColor(name)) {
    name = std::string(*known);
    return {};
  }
  return platform::Fail(fmt::format("{}: invalid color \"{}\" (valid colors: {})", where, name,
                                    fmt::join(ColorNames(), ", ")));
}

platform::Expected<void> NormalizeItemColor(std::string& name, std::string_view list, size_t i) {
  // Spares unset colours the formatting of a label that only an error message uses.
  if (name.empty()) return {};
  return NormalizeColor(name, fmt::format("{}[{}].color", list, i));
}

}  // namespace slotd::ptl
