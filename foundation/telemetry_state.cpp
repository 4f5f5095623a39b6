#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "foundation/config_decode.hpp"
#include "foundation/config_save.hpp"
#include "foundation/file_util.hpp"
#include "foundation/telemetry.hpp"

namespace foundation::telemetry {

namespace fc = foundation::config;
using platform::json::Json;

namespace {

// Civil calendar conversions valid far outside the range of a nanosecond
// time_point (the zero time of year 1 included).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = int64_t(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool Digits(std::string_view s, size_t pos, size_t n, int64_t& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

Expected<Timestamp> DecodeTime(const Json& v) {
  auto s = fc::DecodeString(v);
  if (!s) return std::unexpected(s.error());
  auto t = ParseRFC3339(*s);
  if (!t) return platform::Fail("invalid RFC 3339 time \"" + *s + "\"");
  return *t;
}

const fc::FieldTable<State>& StateTable() {
  static const auto* t = [] {
    auto* t = new fc::FieldTable<State>();
    t->String("install_id", &State::install_id)
        .Custom("first_seen",
                [](State& s, const Json& v) -> Expected<void> {
                  auto t = DecodeTime(v);
                  if (!t) return std::unexpected(t.error());
                  s.first_seen = *t;
                  return {};
                })
        .Custom("last_sent",
                [](State& s, const Json& v) -> Expected<void> {
                  auto t = DecodeTime(v);
                  if (!t) return std::unexpected(t.error());
                  s.last_sent = *t;
                  return {};
                })
        .Custom("last_usage",
                [](State& s, const Json& v) -> Expected<void> {
                  if (!v.is_object())
                    return platform::Fail("expected object, got " + fc::TypeName(v));
                  for (const auto& [k, n] : v.items()) {
                    if (n.is_null()) continue;
                    auto i = fc::DecodeInt(n);
                    if (!i) return platform::Wrap("key \"" + k + "\"", i.error());
                    s.last_usage[k] = *i;
                  }
                  return {};
                })
        .Int("last_modbus_errors", &State::last_modbus_errors)
        .Int("last_restarts", &State::last_restarts);
    return t;
  }();
  return *t;
}

}  // namespace

Timestamp Timestamp::From(TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    --sec;
  }
  return Timestamp{sec, uint32_t(rem)};
}

std::string FormatUTC(const Timestamp& t) {
  int64_t days = t.sec >= 0 ? t.sec / 86400 : -((-t.sec + 86399) / 86400);
  int64_t secs = t.sec - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", y, m, d, secs / 3600,
                                (secs / 60) % 60, secs % 60);
  if (t.nsec != 0) {
    std::string frac = fmt::format("{:09d}", t.nsec);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  out += 'Z';
  return out;
}

std::optional<Timestamp> ParseRFC3339(std::string_view s) {
  int64_t y, mo, d, h, mi, se;
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || s[10] != 'T' || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return std::nullopt;
  size_t i = 19;
  uint32_t nsec = 0;
  if (s[i] == '.') {
    ++i;
    size_t start = i;
    uint32_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nsec += uint32_t(s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start || i - start > 9) return std::nullopt;
  }
  int64_t offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int64_t oh, om;
    if (!Digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !Digits(s, i + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  int64_t days = DaysFromCivil(y, unsigned(mo), unsigned(d));
  return Timestamp{days * 86400 + h * 3600 + mi * 60 + se - offset, nsec};
}

Expected<std::string> NewInstallID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return platform::Fail(std::string("telemetry: generate install id: ") + buf);
  }
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xF]);
  }
  return out;
}

std::string EncodeState(const State& s) {
  Json j = Json::object();
  j["install_id"] = s.install_id;
  // A record without a first time writes the zero time, as an unset time
  // always has been.
  j["first_seen"] = s.first_seen ? FormatUTC(*s.first_seen) : "0001-01-01T00:00:00Z";
  if (s.last_sent) j["last_sent"] = FormatUTC(*s.last_sent);
  if (!s.last_usage.empty()) {
    Json u = Json::object();
    for (const auto& [k, v] : s.last_usage) u[k] = v;
    j["last_usage"] = u;
  }
  if (s.last_modbus_errors != 0) j["last_modbus_errors"] = s.last_modbus_errors;
  if (s.last_restarts != 0) j["last_restarts"] = s.last_restarts;
  return fc::IndentJSON(platform::json::Dump(j), "  ");
}

Expected<std::optional<State>> LoadState(const std::string& path) {
  auto text = ReadWholeFile(path);
  if (!text) {
    if (text.error().Is(platform::ErrorKind::kNotFound)) return std::optional<State>();
    return platform::Wrap("telemetry: read state", text.error());
  }
  auto doc = platform::json::Parse(*text);
  if (!doc) return platform::Wrap("telemetry: parse state", doc.error());
  State s;
  if (auto r = StateTable().Decode(*doc, s); !r)
    return platform::Wrap("telemetry: parse state", r.error());
  return std::optional<State>(std::move(s));
}

Expected<void> SaveState(const std::string& path, const State& s) {
  std::string data = EncodeState(s);
  auto dir = std::filesystem::path(path).parent_path().string();
  if (auto r = MkdirAll(dir, 0755); !r) return platform::Wrap("telemetry: state dir", r.error());
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    return std::unexpected(platform::ErrnoError("telemetry: write state: open " + tmp, errno));
  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(platform::ErrnoError("telemetry: write state: write " + tmp, err));
    }
    rest.remove_prefix(size_t(n));
  }
  (void)::fsync(fd);
  if (::close(fd) != 0)
    return std::unexpected(platform::ErrnoError("telemetry: write state: close " + tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return std::unexpected(
        platform::ErrnoError("telemetry: replace state: rename " + tmp + " " + path, errno));
  return {};
}

}  // namespace foundation::telemetry
