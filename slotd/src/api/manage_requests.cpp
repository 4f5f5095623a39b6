/*
 * Turns management and demo bodies into typed values. The reboot and assignment decoders parse
 * with ParseObject and then pick members through Member, the demo decoder uses a field table, and
 * the controller patch starts from a document already parsed. Members that were not sent keep
 * their defaults; it is up to the handler to refuse an empty value.
 */
#include "slotd/src/api/manage_requests.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "foundation/config_decode.hpp"
#include "platform/ipaddr.hpp"
#include "slotd/src/config/config_json.hpp"

namespace slotd::api {

namespace fc = foundation::config;
using platform::Expected;
using platform::json::Json;

Expected<Json> ParseObject(std::string_view body) {
  auto doc = platform::json::Parse(body);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return platform::Fail("not an object");
  return std::move(*doc);
}

// The pointer refers into obj, so it is valid only while obj lives unchanged. The first key that
// matches decides: if its value is null the result is null, even if another spelling of the key
// follows.
const Json* Member(const Json& obj, std::string_view key) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() == key.size() && std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
          // tolower is undefined for negative values, which a plain char can hold for non-ASCII
          // bytes, hence the casts.
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return it->is_null() ? nullptr : &*it;
    }
  }
  return nullptr;
}

Expected<manage::ControllerPatch> DecodeControllerPatch(const Json& doc) {
  auto sent = config::DecodeController(doc);
  if (!sent) return std::unexpected(sent.error());
  manage::ControllerPatch p;
  // The decoded record cannot tell a default from a value that was sent, so presence is asked of
  // the document: {"port": 0} sets port to 0, while {} leaves it out of the patch.
  if (Member(doc, "port")) p.port = sent->port;
  if (Member(doc, "start_id")) p.start_id = sent->start_id;
  if (Member(doc, "end_id")) p.end_id = sent->end_id;
  if (Member(doc, "ids")) p.ids = sent->ids;
  if (Member(doc, "device_type")) p.device_type = sent->device_type;
  if (Member(doc, "webhooks")) p.webhooks = sent->webhooks;
  return p;
}

Expected<std::vector<std::string>> DecodeRebootRequest(std::string_view body) {
  auto doc = ParseObject(body);
  if (!doc) return platform::Fail("invalid json");
  std::vector<std::string> ips;
  // Without "ips" the result is an empty list, not an error.
  if (const Json* v = Member(*doc, "ips")) {
    auto list = fc::DecodeList<std::string>(*v, fc::DecodeString);
    if (!list) return platform::Fail("invalid json");
    ips = std::move(*list);
  }
  // The address becomes the host of the request URL: only a literal address
  // may, so no caller can point the request at another host or path.
  for (const auto& ip : ips)
    if (!platform::IsIPAddress(ip)) return platform::Fail("invalid IP address");
  // Exactly 1000 addresses pass and 1001 fail.
  if (ips.size() > kMaxRebootAddresses)
    return platform::Fail(fmt::format("too many IP addresses (at most {})", kMaxRebootAddresses));
  return ips;
}

Expected<AssignRequest> DecodeAssignRequest(std::string_view body) {
  auto doc = ParseObject(body);
  if (!doc) return platform::Fail("invalid json");
  AssignRequest out;
  // Returns false only for a member of the wrong type; an absent one is fine and leaves the target
  // as it was.
  auto str = [&](std::string_view key, std::string& into) -> bool {
    const Json* v = Member(*doc, key);
    if (!v) return true;
    auto d = fc::DecodeString(*v);
    if (!d) return false;
    into = *d;
    return true;
  };
  if (!str("controller_ip", out.controller_ip) || !str("command", out.command))
    return platform::Fail("invalid json");
  if (const Json* v = Member(*doc, "start_from")) {
    auto d = fc::DecodeInt(*v);
    if (!d) return platform::Fail("invalid json");
    out.start_from = *d;
  }
  return out;
}

Expected<DemoRequest> DecodeDemoRequest(std::string_view body) {
  // Built once, on the first call, and shared by later ones.
  static const fc::FieldTable<DemoRequest> t =
      fc::FieldTable<DemoRequest>()
          .String("program", &DemoRequest::program)
          .String("controller_ip", &DemoRequest::controller_ip);
  auto doc = platform::json::Parse(body);
  if (!doc || !doc->is_object()) return platform::Fail("invalid json");
  return t.DecodeValue(*doc);
}

}  // namespace slotd::api
