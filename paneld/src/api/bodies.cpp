/*
 * Turns raw request bodies into checked values before a handler touches a display or the scanner.
 * The object decoders parse first, look keys up through FindCI, and refuse a wrong type with
 * Malformed's 400. DecodeScanRequest goes on to judge the values and answers 422 for those it
 * cannot use. DecodeScanApply alone has no error result. Nothing is shared between calls.
 */
#include "paneld/src/api/bodies.hpp"

#include "paneld/src/config/config.hpp"
#include "platform/ip_range.hpp"
#include "platform/json.hpp"

namespace paneld::api {

using platform::json::Json;

namespace {

std::unexpected<BodyError> Malformed() { return std::unexpected(BodyError{400, "invalid json"}); }

}  // namespace

Decoded<ScanRequest> DecodeScanRequest(std::string_view body) {
  auto p = platform::json::Parse(body);
  if (!p || !p->is_object()) return Malformed();
  ScanRequest out;
  if (const Json* v = platform::json::FindCI(*p, "cidr"); v && !v->is_null()) {
    if (!v->is_string()) return Malformed();
    out.cidr = v->get<std::string>();
  }
  // Types are checked before values: a "port" given as text yields 400 even when "cidr" is missing
  // too.
  if (const Json* v = platform::json::FindCI(*p, "port"); v && !v->is_null()) {
    if (!v->is_number_integer()) return Malformed();
    out.port = v->get<int64_t>();
  }
  if (out.cidr.empty()) return std::unexpected(BodyError{422, "cidr is required"});
  if (!platform::IPRange::Parse(out.cidr))
    return std::unexpected(BodyError{422, "invalid CIDR format"});
  // An out-of-range port is replaced, not refused: 0 (not given) and 70000 both become the
  // default.
  if (out.port < 1 || out.port > 65535) out.port = config::kDefaultModbusPort;
  return out;
}

std::set<std::string> DecodeScanApply(std::string_view body) {
  std::set<std::string> only;
  if (auto p = platform::json::Parse(body); p && p->is_object())
    if (const Json* ips = platform::json::FindCI(*p, "ips"); ips && ips->is_array())
      for (const auto& ip : *ips)
        if (ip.is_string()) only.insert(ip.get<std::string>());
  return only;
}

Decoded<RegisterWrite> DecodeRegisterWrite(std::string_view body) {
  auto p = platform::json::Parse(body);
  if (!p || !p->is_object()) return Malformed();
  RegisterWrite out;
  // Absent or null fields keep their defaults, so {} decodes to value 0 and confirm false, which
  // handleWriteRegister then turns down.
  if (const Json* v = platform::json::FindCI(*p, "value"); v && !v->is_null()) {
    if (!v->is_number_integer() || v->get<int64_t>() < 0 || v->get<int64_t>() > 65535)
      return Malformed();
    out.value = uint16_t(v->get<int64_t>());
  }
  if (const Json* v = platform::json::FindCI(*p, "confirm"); v && !v->is_null()) {
    if (!v->is_boolean()) return Malformed();
    out.confirm = v->get<bool>();
  }
  return out;
}

std::optional<uint16_t> ParseRegisterAddress(std::string_view s) {
  // Five digits at most keep the sum within 99999, so it cannot overflow; "00080" gives 80,
  // "65536" fails the check below.
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  uint32_t v = 0;
  for (char c : s) v = v * 10 + uint32_t(c - '0');
  if (v > 65535) return std::nullopt;
  return uint16_t(v);
}

Decoded<bool> DecodeTelemetrySwitch(std::string_view body) {
  if (body.size() > kTelemetryBodyLimit) return Malformed();
  auto p = platform::json::Parse(body);
  if (!p || !p->is_object()) return Malformed();
  const Json* v = platform::json::FindCI(*p, "enabled");
  // Unlike the optional fields above, a missing or null "enabled" is refused.
  if (!v || !v->is_boolean()) return Malformed();
  return v->get<bool>();
}

}  // namespace paneld::api
