// slotd's management and demo bodies: a controller added or updated, a
// reboot list, an ID assignment command, a demo run. The first byte picks
// the decoder, the rest is the body; what decodes must hold what the
// handler relies on and survive being sent again.

#include "fuzz/target.hpp"
#include "platform/ipaddr.hpp"
#include "platform/json.hpp"
#include "slotd/src/api/manage_requests.hpp"
#include "slotd/src/config/config_json.hpp"

namespace {

using namespace slotd::api;
using platform::json::Json;

void Controller(std::string_view body) {
  auto doc = ParseObject(body);
  if (!doc) return;
  if (auto c = slotd::config::DecodeController(*doc)) (void)slotd::config::ToJson(*c);
  auto patch = DecodeControllerPatch(*doc);
  if (!patch) return;
  // A member the patch changes was sent.
  if (patch->port) FUZZ_CHECK(Member(*doc, "port") != nullptr);
  if (patch->ids) FUZZ_CHECK(Member(*doc, "ids") != nullptr);
  if (patch->webhooks) FUZZ_CHECK(Member(*doc, "webhooks") != nullptr);
}

void Reboot(std::string_view body) {
  auto ips = DecodeRebootRequest(body);
  if (!ips) return;
  FUZZ_CHECK(ips->size() <= kMaxRebootAddresses);
  for (const auto& ip : *ips) FUZZ_CHECK(platform::IsIPAddress(ip));
  auto again = DecodeRebootRequest(Json{{"ips", *ips}}.dump());
  FUZZ_CHECK(again && *again == *ips);
}

void Assign(std::string_view body) {
  auto r = DecodeAssignRequest(body);
  if (!r) {
    FUZZ_CHECK(r.error().Message() == "invalid json");
    return;
  }
  auto again = DecodeAssignRequest(Json{
      {"controller_ip", r->controller_ip},
      {"command", r->command},
      {"start_from", r->start_from}}.dump());
  FUZZ_CHECK(again && again->controller_ip == r->controller_ip && again->command == r->command &&
             again->start_from == r->start_from);
}

void Demo(std::string_view body) {
  auto r = DecodeDemoRequest(body);
  if (!r) return;
  auto again =
      DecodeDemoRequest(Json{{"program", r->program}, {"controller_ip", r->controller_ip}}.dump());
  FUZZ_CHECK(again && again->program == r->program && again->controller_ip == r->controller_ip);
}

}  // namespace

FUZZ_TARGET(slotd_manage) {
  if (data.empty()) return;
  const uint8_t which = uint8_t(data[0]) % 4;
  data.remove_prefix(1);
  switch (which) {
    case 0:
      return Controller(data);
    case 1:
      return Reboot(data);
    case 2:
      return Assign(data);
    default:
      return Demo(data);
  }
}
