/*
 * Converts between Settings and their JSON form. DecodeSettings walks the object and passes each
 * list element to DecodeToken, which has DecodeDigest check the digest; the first error ends the
 * decode and gains the path of its entry on the way out. DecodeInto and ApplyAccessFile assign to
 * their target only after a complete decode, so a failure leaves it unchanged.
 */
#include "foundation/access_config.hpp"

#include <cstdlib>
#include <set>

#include "foundation/config_decode.hpp"
#include "foundation/file_util.hpp"
#include "platform/json.hpp"

namespace foundation::access {

namespace fc = foundation::config;
using platform::json::Json;

namespace {

Expected<Digest> DecodeDigest(const std::string& hex) {
  Digest d{};
  // This test also keeps the index 2 * i + 1 below within the string.
  if (hex.size() != d.size() * 2) return platform::Fail("expected 64 hex digits");
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < d.size(); ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return platform::Fail("expected 64 hex digits");
    // The first digit is the high half: "af" gives 10 << 4 | 15, which is 175.
    d[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return d;
}

Expected<Token> DecodeToken(const Json& v) {
  if (!v.is_object()) return platform::Fail("expected object, got " + fc::TypeName(v));
  Token t;
  std::string digest, role;
  for (const auto& [key, value] : v.items()) {
    std::string* into = key == "name"     ? &t.name
                        : key == "sha256" ? &digest
                        : key == "role"   ? &role
                                          : nullptr;
    // Other keys are skipped without an error.
    if (!into) continue;
    auto s = fc::DecodeString(value);
    if (!s) return platform::Wrap(key, s.error());
    *into = std::move(*s);
  }
  if (t.name.empty()) return platform::Fail("name: missing");
  // A missing "sha256" leaves digest empty, which fails the length test and is reported under that
  // key.
  auto d = DecodeDigest(digest);
  if (!d) return platform::Wrap("sha256", d.error());
  t.sha256 = *d;
  auto r = ParseRole(role);
  if (!r) return platform::Fail("role: unknown role \"" + role + "\"");
  t.role = *r;
  return t;
}

}  // namespace

Expected<Settings> DecodeSettings(const Json& v) {
  Settings s;
  // A null member gives default settings, not an error.
  if (v.is_null()) return s;
  if (!v.is_object()) return platform::Fail("expected object, got " + fc::TypeName(v));
  std::set<std::string> names;
  for (const auto& [key, value] : v.items()) {
    if (key == "metrics_need_token") {
      auto b = fc::DecodeBool(value);
      if (!b) return platform::Wrap(key, b.error());
      s.metrics_need_token = *b;
    } else if (key == "tokens" && !value.is_null()) {
      if (!value.is_array()) return platform::Fail("tokens: expected array");
      for (size_t i = 0; i < value.size(); ++i) {
        auto t = DecodeToken(value[i]);
        std::string at = "tokens[" + std::to_string(i) + "]";
        if (!t) return platform::Wrap(at, t.error());
        // insert reports false in second when the name is already in the set. Names must differ
        // because log lines identify a token by name alone.
        if (!names.insert(t->name).second)
          return platform::Fail(at + ": name \"" + t->name + "\" used twice");
        s.tokens.push_back(std::move(*t));
      }
    }
  }
  return s;
}

Expected<void> DecodeInto(Settings& s, const Json& v) {
  auto d = DecodeSettings(v);
  if (!d) return std::unexpected(d.error());
  s = std::move(*d);
  return {};
}

Expected<void> ApplyAccessFile(Settings& s) {
  const char* path = std::getenv("ACCESS_FILE");
  // Unset and empty both mean that no file is wanted, and s stays as it is.
  if (!path || !*path) return {};
  auto bytes = foundation::ReadWholeFile(path);
  if (!bytes) return platform::Wrap("access file", bytes.error());
  auto doc = platform::json::Parse(*bytes);
  if (!doc) return platform::Wrap("access file", doc.error());
  auto decoded = DecodeSettings(*doc);
  if (!decoded) return platform::Wrap("access file", decoded.error());
  // The file replaces the settings as a whole: tokens from the main document are dropped, not
  // merged.
  s = std::move(*decoded);
  return {};
}

Json EntryJson(const Token& t) {
  return Json{{"name", t.name}, {"sha256", Hex(t.sha256)}, {"role", RoleName(t.role)}};
}

Json ToJson(const Settings& s) {
  Json tokens = Json::array();
  for (const auto& t : s.tokens) tokens.push_back(EntryJson(t));
  Json j = Json{{"tokens", tokens}};
  // Written only when true; when the key is absent, DecodeSettings leaves the default in place.
  if (s.metrics_need_token) j["metrics_need_token"] = true;
  return j;
}

}  // namespace foundation::access
