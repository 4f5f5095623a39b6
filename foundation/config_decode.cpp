/*
 * Checks one JSON value against the type a config field needs and converts it, or returns an error
 * that says what was found. Nothing is coerced between JSON types, so the string "5" is no number
 * and 1 is no bool; DecodeNumber does take integers, widening them to double.
 */
#include "foundation/config_decode.hpp"

#include <cmath>
#include <limits>

namespace foundation::config {

std::string TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

Expected<bool> DecodeBool(const Json& v) {
  if (!v.is_boolean()) return platform::Fail("expected bool, got " + TypeName(v));
  return v.get<bool>();
}

Expected<int64_t> DecodeInt(const Json& v) {
  // is_number_integer() is also true for unsigned values, so they are excluded here and get the
  // range check below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // The cast would wrap above the int64_t maximum: 9223372036854775808 fails here instead of
    // turning negative.
    if (u > uint64_t(std::numeric_limits<int64_t>::max()))
      return platform::Fail("number " + std::to_string(u) + " overflows integer");
    return int64_t(u);
  }
  // A float is refused even when it is whole; 3.0 fails, and the message shows the value, not just
  // its type.
  if (v.is_number_float()) return platform::Fail("expected integer, got " + v.dump());
  return platform::Fail("expected integer, got " + TypeName(v));
}

Expected<double> DecodeNumber(const Json& v) {
  if (!v.is_number()) return platform::Fail("expected number, got " + TypeName(v));
  return v.get<double>();
}

Expected<std::string> DecodeString(const Json& v) {
  if (!v.is_string()) return platform::Fail("expected string, got " + TypeName(v));
  return v.get<std::string>();
}

}  // namespace foundation::config
