// paneld's bodies of the discovery, debug and service routes, and the
// register bounds of the debug routes: the first byte picks the decoder, the
// rest is the body. What decodes must be what the handler can act on, and
// survive being sent again.

#include <charconv>

#include "fuzz/target.hpp"
#include "paneld/src/api/bodies.hpp"
#include "platform/ip_range.hpp"
#include "platform/json.hpp"

namespace {

using namespace paneld::api;
using platform::json::Json;

void Scan(std::string_view body) {
  auto r = DecodeScanRequest(body);
  if (!r) {
    FUZZ_CHECK(r.error().status == 400 || r.error().status == 422);
    FUZZ_CHECK(!r.error().message.empty());
    return;
  }
  FUZZ_CHECK(platform::IPRange::Parse(r->cidr).has_value());
  FUZZ_CHECK(r->port >= 1 && r->port <= 65535);
  auto again = DecodeScanRequest(Json{{"cidr", r->cidr}, {"port", r->port}}.dump());
  FUZZ_CHECK(again && again->cidr == r->cidr && again->port == r->port);
}

void Apply(std::string_view body) {
  auto only = DecodeScanApply(body);
  Json ips = Json::array();
  for (const auto& ip : only) ips.push_back(ip);
  FUZZ_CHECK(DecodeScanApply(Json{{"ips", ips}}.dump()) == only);
}

void Write(std::string_view body) {
  auto r = DecodeRegisterWrite(body);
  if (!r) {
    FUZZ_CHECK(r.error().status == 400);
    return;
  }
  auto again = DecodeRegisterWrite(Json{{"value", r->value}, {"confirm", r->confirm}}.dump());
  FUZZ_CHECK(again && again->value == r->value && again->confirm == r->confirm);
}

// The address parser against a plain reference: digits only, five at most,
// within 16 bits.
void Address(std::string_view s) {
  std::optional<uint16_t> want;
  uint32_t v = 0;
  if (!s.empty() && s.size() <= 5 && s.find_first_not_of("0123456789") == std::string_view::npos) {
    std::from_chars(s.data(), s.data() + s.size(), v);
    if (v <= 65535) want = uint16_t(v);
  }
  FUZZ_CHECK(ParseRegisterAddress(s) == want);
}

void Telemetry(std::string_view body) {
  auto r = DecodeTelemetrySwitch(body);
  if (!r) {
    FUZZ_CHECK(r.error().status == 400);
    return;
  }
  FUZZ_CHECK(body.size() <= kTelemetryBodyLimit);
  auto again = DecodeTelemetrySwitch(Json{{"enabled", *r}}.dump());
  FUZZ_CHECK(again && *again == *r);
}

}  // namespace

FUZZ_TARGET(paneld_requests) {
  if (data.empty()) return;
  const uint8_t which = uint8_t(data[0]) % 5;
  data.remove_prefix(1);
  switch (which) {
    case 0:
      return Scan(data);
    case 1:
      return Apply(data);
    case 2:
      return Write(data);
    case 3:
      return Address(data);
    default:
      return Telemetry(data);
  }
}
