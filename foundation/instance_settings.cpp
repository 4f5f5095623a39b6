// The "instance_lease" member of a configuration, apart from the lease
// itself: the configuration decoders (and the fuzz build) use it without
// Redis.

#include "foundation/config_decode.hpp"
#include "foundation/instance.hpp"
#include "platform/json.hpp"

namespace foundation {

using platform::Expected;
using platform::json::Json;

namespace instance_settings {

Expected<LeaseSettings> Decode(const Json& v) {
  static const auto* table = [] {
    auto* t = new config::FieldTable<LeaseSettings>();
    t->String("key", &LeaseSettings::key)
        .Int("ttl_ms", &LeaseSettings::ttl_ms)
        .String("address", &LeaseSettings::address);
    return t;
  }();
  auto s = table->DecodeValue(v);
  if (!s) return s;
  // Renewals come every third of the TTL: below a few hundred
  // milliseconds a busy machine would lose its lease to its own delays.
  if (s->Enabled() && s->ttl_ms < 300)
    return platform::Fail("field \"ttl_ms\": at least 300 milliseconds");
  return s;
}

Expected<void> DecodeInto(LeaseSettings& into, const Json& v) {
  auto s = Decode(v);
  if (!s) return std::unexpected(s.error());
  into = std::move(*s);
  return {};
}

Json ToJson(const LeaseSettings& s) {
  Json j = Json::object();
  j["key"] = s.key;
  j["ttl_ms"] = s.ttl_ms;
  if (!s.address.empty()) j["address"] = s.address;
  return j;
}

}  // namespace instance_settings

}  // namespace foundation
