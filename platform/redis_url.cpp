// Parsing of "redis://[user:pass@]host[:port][/db]" and of its sentinel form
// into connection options.

#include <cctype>
#include <charconv>
#include <string>
#include <string_view>

#include "platform/redis.hpp"

namespace platform::redis {

namespace {

std::unexpected<Error> Invalid(std::string_view what) {
  return Fail("invalid redis URL " + std::string(what));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Credentials may carry reserved characters percent-encoded ("p%40ss").
Expected<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside the string, so a cut-off "%4" at the end is refused. For "%40"
    // the digits 4 and 0 give 64, which is '@'.
    int hi = i + 2 < s.size() ? HexValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      return Invalid("escape: " + std::string(s.substr(i, std::min<size_t>(3, s.size() - i))));
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two digits; the loop's own increment steps past the '%'.
    i += 2;
  }
  return out;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// ParseNumber accepts plain decimal digits only: no sign, no blanks.
bool ParseNumber(std::string_view s, int max, int& out) {
  // Ten digits at most always fit a long long, so the comparison with max is made before narrowing
  // to int. Leading zeros pass ("007" is 7), and out is left unchanged on failure.
  if (!AllDigits(s) || s.size() > 10) return false;
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > max) return false;
  out = static_cast<int>(v);
  return true;
}

// Overwrites just the parts present in hp, so the values already in o serve as defaults: "h" and
// "h:" both keep the port. "[::1]:6380" gives host "::1" and port 6380.
Expected<void> ParseHostPort(std::string_view hp, Options& o) {
  std::string_view host = hp;
  std::string_view port;
  bool has_port = false;
  if (!hp.empty() && hp.front() == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return Invalid("host: " + std::string(hp));
    host = hp.substr(1, close - 1);
    std::string_view after = hp.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Invalid("host: " + std::string(hp));
      port = after.substr(1);
      has_port = true;
    }
  } else {
    size_t colon = hp.find(':');
    if (colon != std::string_view::npos) {
      host = hp.substr(0, colon);
      port = hp.substr(colon + 1);
      has_port = true;
      // A second colon means an IPv6 address without brackets, where host and port cannot be told
      // apart.
      if (port.find(':') != std::string_view::npos) return Invalid("host: " + std::string(hp));
    }
  }
  if (!host.empty()) o.host = std::string(host);
  if (has_port && !port.empty()) {
    int p = 0;
    if (!ParseNumber(port, 65535, p) || p == 0) return Invalid("port: " + std::string(port));
    o.port = p;
  }
  return {};
}

}  // namespace

// Cuts the URL from the outside in: scheme, query, path, credentials, then hosts. As the cuts come
// before decoding, a '/', '?' or '#' inside a password must be percent-encoded.
Expected<Options> ParseURL(std::string_view url) {
  Options o;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) {
    return Fail("invalid redis URL: missing scheme \"redis://\"");
  }
  std::string scheme(url.substr(0, sep));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool sentinel = scheme == "redis-sentinel";
  if (scheme != "redis" && !sentinel) {
    if (scheme == "rediss") return Invalid("scheme: rediss (TLS is not supported)");
    return Invalid("scheme: " + scheme);
  }
  std::string_view rest = url.substr(sep + 3);
  // Query options and fragments carry nothing we use.
  if (size_t q = rest.find_first_of("?#"); q != std::string_view::npos) rest = rest.substr(0, q);

  std::string_view authority = rest;
  std::string_view path;
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    path = rest.substr(slash + 1);
  }

  // The last '@' ends the credentials: an unencoded '@' in a password still parses.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    // Split at the first colon, before decoding: later colons belong to the password, and one in
    // the user name must be written "%3A". Without a colon the whole text is the user.
    size_t colon = userinfo.find(':');
    auto user = PercentDecode(userinfo.substr(0, colon));
    if (!user) return std::unexpected(user.error());
    o.user = std::move(*user);
    if (colon != std::string_view::npos) {
      auto pass = PercentDecode(userinfo.substr(colon + 1));
      if (!pass) return std::unexpected(pass.error());
      o.password = std::move(*pass);
    }
  }

  if (sentinel) {
    // host1:port1,host2:port2,.../MASTER[/db]
    for (size_t start = 0;;) {
      const size_t comma = authority.find(',', start);
      Options one;
      // Cleared so that an entry without a host shows up as empty below, as in "s1,,s2". The port
      // is Sentinel's usual one, used when the entry gives none.
      one.host = "";
      one.port = 26379;
      // For the last entry comma is npos, and substr clamps the oversized length to the end of the
      // text.
      std::string_view hp = authority.substr(start, comma - start);
      if (auto r = ParseHostPort(hp, one); !r) return std::unexpected(r.error());
      if (one.host.empty()) return Invalid("sentinel: \"" + std::string(hp) + "\"");
      o.sentinels.emplace_back(std::move(one.host), one.port);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    const size_t slash = path.find('/');
    o.master_name = std::string(path.substr(0, slash));
    if (o.master_name.empty()) return Invalid("master name: missing");
    // Leaves the database part for the shared check below: "s1,s2:26380/mymaster/2" yields two
    // sentinels, master "mymaster" and database 2.
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  } else if (auto hp = ParseHostPort(authority, o); !hp) {
    return std::unexpected(hp.error());
  }

  if (!path.empty()) {
    int db = 0;
    // The limit of 1073741824 keeps the value within int. A further slash, as in "0/1", is not a
    // digit and is refused; an empty path skips this and keeps the default database.
    if (!ParseNumber(path, 1 << 30, db)) return Invalid("database: " + std::string(path));
    o.db = db;
  }
  return o;
}

}  // namespace platform::redis
