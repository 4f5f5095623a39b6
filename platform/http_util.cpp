// Header list, request accessors and the small encoding helpers of the HTTP
// layer. No Beast here: this file is cheap to compile and used everywhere.

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

#include "platform/http.hpp"

namespace platform::http {

namespace {

// Names match without regard to case. The size check comes first because the loop indexes b by a's
// length. The casts matter: std::tolower is undefined for a negative char, which a byte above 0x7F
// can be.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Returns 0 to 15, or -1 for a character that is not a hex digit; callers must test for -1 before
// shifting the result.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A symbol's position here is its 6-bit value. Encoding indexes the string directly and decoding
// builds its reverse table from it, so the order must not change.
constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// ---- Headers ----

std::string Headers::Get(std::string_view name) const {
  // The first match wins. An absent header and one with an empty value both give an empty string;
  // Has tells them apart.
  for (const auto& [k, v] : items_)
    if (EqualFold(k, name)) return v;
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(items_.begin(), items_.end(),
                     [&](const auto& kv) { return EqualFold(kv.first, name); });
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Keep the position of the first occurrence so a replaced header does not
  // move to the end of the list.
  auto it = std::find_if(items_.begin(), items_.end(),
                         [&](const auto& kv) { return EqualFold(kv.first, name); });
  if (it == items_.end()) {
    items_.emplace_back(std::string(name), std::string(value));
    return;
  }
  // The stored name keeps its old spelling and only the value changes. Later duplicates are then
  // dropped: A:1, B:2, A:3 after Set("a", "9") becomes A:9, B:2.
  it->second = std::string(value);
  auto next = std::next(it);
  items_.erase(
      std::remove_if(next, items_.end(), [&](const auto& kv) { return EqualFold(kv.first, name); }),
      items_.end());
}

// Never replaces, so repeated headers stay as separate entries in the order they were added.
void Headers::Add(std::string_view name, std::string_view value) {
  items_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  items_.erase(std::remove_if(items_.begin(), items_.end(),
                              [&](const auto& kv) { return EqualFold(kv.first, name); }),
               items_.end());
}

// ---- Request ----

std::string Request::Param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? std::string() : it->second;
}

std::string Request::Query(std::string_view key) const {
  // The query is parsed again on every call. The key is compared, case included, with the decoded
  // name, and the first match is returned.
  for (auto& [k, v] : ParseQuery(raw_query))
    if (k == key) return v;
  return {};
}

bool Request::HasQuery(std::string_view key) const {
  for (auto& [k, v] : ParseQuery(raw_query))
    if (k == key) return true;
  return false;
}

std::vector<std::string> Request::QueryAll(std::string_view key) const {
  std::vector<std::string> out;
  // Moving the values out is fine because the parsed list is a temporary that lives only for this
  // loop.
  for (auto& [k, v] : ParseQuery(raw_query))
    if (k == key) out.push_back(std::move(v));
  return out;
}

// ---- Encoding helpers ----

std::optional<std::pair<std::string, std::string>> ParseBasicAuth(std::string_view header) {
  constexpr std::string_view kPrefix = "Basic ";
  if (header.size() < kPrefix.size() || !EqualFold(header.substr(0, kPrefix.size()), kPrefix))
    return std::nullopt;
  auto decoded = Base64Decode(header.substr(kPrefix.size()));
  if (!decoded) return std::nullopt;
  // The first colon splits the pair, so a password may hold colons: "u:a:b" gives "u" and "a:b".
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(decoded->substr(0, colon), decoded->substr(colon + 1));
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The length is not secret; the contents are compared without early exit.
  if (a.size() != b.size()) return false;
  // Collects the differing bits of all bytes and stays 0 only if every pair matches. Being
  // volatile, each update must really happen, so the loop cannot be cut short at the first
  // difference.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i)
    diff = diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  return diff == 0;
}

std::string Base64Encode(std::string_view in) {
  std::string out;
  // Exact output size, rounded up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes form 24 bits, read back as four 6-bit indexes: "Man" gives 19, 22, 5, 46, which
    // is "TWFu".
    uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kBase64Alphabet[n >> 18 & 63];
    out += kBase64Alphabet[n >> 12 & 63];
    out += kBase64Alphabet[n >> 6 & 63];
    out += kBase64Alphabet[n & 63];
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    // One byte fills two symbols, the second padded with zero bits: "M" becomes "TQ==".
    uint32_t n = byte(i) << 16;
    out += kBase64Alphabet[n >> 18 & 63];
    out += kBase64Alphabet[n >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    // Two bytes fill three symbols: "Ma" becomes "TWE=".
    uint32_t n = byte(i) << 16 | byte(i + 1) << 8;
    out += kBase64Alphabet[n >> 18 & 63];
    out += kBase64Alphabet[n >> 12 & 63];
    out += kBase64Alphabet[n >> 6 & 63];
    out += '=';
  }
  return out;
}

// Any malformed input gives nullopt, never a partial result; empty input decodes to an empty
// string.
std::optional<std::string> Base64Decode(std::string_view in) {
  // Standard alphabet with padding, as Basic authentication uses it.
  if (in.size() % 4 != 0) return std::nullopt;
  std::array<int, 256> table;
  table.fill(-1);
  for (size_t k = 0; k < kBase64Alphabet.size(); ++k)
    table[static_cast<unsigned char>(kBase64Alphabet[k])] = static_cast<int>(k);
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      if (c == '=') {
        // Padding only at the very end, in the last two places.
        if (i + 4 != in.size() || k < 2) return std::nullopt;
        // The zero only fills the bit group; pad later decides how many bytes are dropped.
        v[k] = 0;
        ++pad;
        continue;
      }
      // Rejects a symbol after padding, as in "TQ=A".
      if (pad > 0) return std::nullopt;
      v[k] = table[static_cast<unsigned char>(c)];
      if (v[k] < 0) return std::nullopt;
    }
    uint32_t n = static_cast<uint32_t>(v[0]) << 18 | static_cast<uint32_t>(v[1]) << 12 |
                 static_cast<uint32_t>(v[2]) << 6 | static_cast<uint32_t>(v[3]);
    out += static_cast<char>(n >> 16 & 0xff);
    // One '=' leaves two bytes of the group, two leave one.
    if (pad < 2) out += static_cast<char>(n >> 8 & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

std::optional<std::string> PercentDecode(std::string_view in, bool form) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must exist: "%41" passes with i = 0 and size 3, "%4" fails.
      if (i + 2 >= in.size()) return std::nullopt;
      int hi = HexValue(in[i + 1]);
      int lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 << 4 | 15 = 47, a slash.
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else if (c == '+' && form) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string PercentEncode(std::string_view in) {
  // Everything but the unreserved characters of RFC 3986 is escaped, so the
  // result is safe in a path segment and in a query value alike.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size());
  // Unsigned bytes keep isalnum defined and the kHex indexes within 0 to 15. A space becomes
  // "%20", which PercentDecode reads back in either mode.
  for (unsigned char c : in) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Pairs keep their order and duplicates. Splitting comes before decoding, so an escaped separator
// stays data: "a=x%26y" gives "a" and "x&y".
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    // Advances before any continue below, so a skipped part cannot stall the loop.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    // Only the first '=' splits: "a=b=c" gives "a" and "b=c", while "flag" gets an empty value.
    auto eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    // A pair that does not decode is skipped, as form parsers do.
    auto dk = PercentDecode(k, true);
    auto dv = PercentDecode(v, true);
    if (!dk || !dv) continue;
    out.emplace_back(std::move(*dk), std::move(*dv));
  }
  return out;
}

}  // namespace platform::http
