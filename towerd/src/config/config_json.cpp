/*
 * Converts relay entries between their structs and JSON. Decoding nests field tables: DecodeRelays
 * applies the board table to list elements, and that table hands its lighthouses to the lighthouse
 * table, with errors returned upwards as Expected. Encoding follows the same nesting through the
 * ToJson overloads. A new field therefore needs a table entry and an encoder line, or a save would
 * drop it.
 */
#include "towerd/src/config/config_json.hpp"

#include "foundation/config_decode.hpp"

namespace towerd::config {

namespace fc = foundation::config;

namespace {

Expected<void> decodeColors(LighthouseConfig& l, const Json& v) {
  if (!v.is_object()) return platform::Fail("expected object, got " + fc::TypeName(v));
  // Collected aside and moved in at the end, so a bad output number leaves l.colors unchanged; the
  // error names the colour at fault.
  std::map<std::string, int64_t> out;
  for (const auto& [name, output] : v.items()) {
    auto n = fc::DecodeInt(output);
    if (!n) return platform::Wrap("color \"" + name + "\"", n.error());
    out[name] = *n;
  }
  l.colors = std::move(out);
  return {};
}

Expected<void> decodeStrings(std::vector<std::string>& out, const Json& v) {
  auto d = fc::DecodeList<std::string>(v, [](const Json& e) { return fc::DecodeString(e); });
  if (!d) return std::unexpected(d.error());
  out = std::move(*d);
  return {};
}

const fc::FieldTable<LighthouseConfig>& lighthouseTable() {
  static const auto* t = [] {
    auto* t = new fc::FieldTable<LighthouseConfig>();
    t->String("id", &LighthouseConfig::id)
        .Custom("colors", decodeColors)
        .String("zone", &LighthouseConfig::zone)
        .Custom("placement_prefixes",
                [](LighthouseConfig& l, const Json& v) {
                  return decodeStrings(l.placement_prefixes, v);
                })
        .String("label", &LighthouseConfig::label);
    return t;
  }();
  return *t;
}

const fc::FieldTable<RelayConfig>& relayTable() {
  // Made once and kept until the process ends. The lighthouse table is fetched inside the lambda,
  // so it is built only when a lighthouse is first decoded.
  static const auto* t = [] {
    auto* t = new fc::FieldTable<RelayConfig>();
    t->String("relay_ip", &RelayConfig::relay_ip)
        .Int("relay_port", &RelayConfig::relay_port)
        .String("auth_user", &RelayConfig::auth_user)
        .String("auth_pass", &RelayConfig::auth_pass)
        .Custom("default_credentials",
                [](RelayConfig& r, const Json& v) -> Expected<void> {
                  auto b = fc::DecodeBool(v);
                  if (!b) return std::unexpected(b.error());
                  r.default_credentials = *b;
                  return {};
                })
        .List("lighthouses", &RelayConfig::lighthouses,
              [](const Json& e) { return lighthouseTable().DecodeValue(e); });
    return t;
  }();
  return *t;
}

}  // namespace

Json ToJson(const LighthouseConfig& l) {
  Json j = Json::object();
  j["id"] = l.id;
  // Written even without colours, as an empty object, since decodeColors accepts nothing but an
  // object.
  Json colors = Json::object();
  for (const auto& [name, output] : l.colors) colors[name] = output;
  j["colors"] = colors;
  if (!l.zone.empty()) j["zone"] = l.zone;
  if (!l.placement_prefixes.empty()) j["placement_prefixes"] = l.placement_prefixes;
  if (!l.label.empty()) j["label"] = l.label;
  return j;
}

Json ToJson(const RelayConfig& r) {
  Json j = Json::object();
  j["relay_ip"] = r.relay_ip;
  // Zero means that no separate port was set and is also the struct's default, so leaving it out
  // reads back the same.
  if (r.relay_port != 0) j["relay_port"] = r.relay_port;
  if (!r.auth_user.empty()) j["auth_user"] = r.auth_user;
  if (!r.auth_pass.empty()) j["auth_pass"] = r.auth_pass;
  // True is the default on reading, so only false needs writing. Without this line a board that
  // opted out would be given the default credentials again after a save and reload.
  if (!r.default_credentials) j["default_credentials"] = false;
  Json ls = Json::array();
  for (const auto& l : r.lighthouses) ls.push_back(ToJson(l));
  j["lighthouses"] = ls;
  return j;
}

Json ToJson(const std::vector<RelayConfig>& rs) {
  Json j = Json::array();
  for (const auto& r : rs) j.push_back(ToJson(r));
  return j;
}

Expected<std::vector<RelayConfig>> DecodeRelays(const Json& v) {
  // A null list counts as no boards instead of a type error.
  if (v.is_null()) return std::vector<RelayConfig>{};
  return fc::DecodeList<RelayConfig>(v, [](const Json& e) { return relayTable().DecodeValue(e); });
}

}  // namespace towerd::config
