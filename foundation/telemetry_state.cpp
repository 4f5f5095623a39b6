/*
 * Turns the reporter's state into JSON and back, and keeps it in a file that is replaced as a
 * whole. LoadState parses the text and lets a field table fill a State; SaveState encodes the
 * State, writes it to a temporary file and renames that over the old one. EncodeState leaves out
 * unset or zero members, which read back as the defaults of State, so both directions must agree
 * on names and defaults. The time helpers here also serve the report, and the id generator serves
 * the first start.
 */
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
#include "platform/timefmt.hpp"

namespace foundation::telemetry {

namespace fc = foundation::config;
using platform::json::Json;

namespace {

Expected<Timestamp> DecodeTime(const Json& v) {
  auto s = fc::DecodeString(v);
  if (!s) return std::unexpected(s.error());
  auto t = ParseRFC3339(*s);
  if (!t) return platform::Fail("invalid RFC 3339 time \"" + *s + "\"");
  return *t;
}

// The table is built on first use and deliberately has no destructor run, so the reference stays
// valid until the process ends. Its member names must match those EncodeState writes, or a saved
// value would not be restored.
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
                    // A null count is skipped, which leaves the name absent, and Send then takes
                    // its last total as 0.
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

// Splits the time so that nsec is never negative, as its unsigned type requires. Division rounds
// toward zero, so times before the epoch borrow a second: -0.5 s gives sec 0 and remainder
// -500000000, which becomes sec -1 and nsec 500000000.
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
  return platform::timefmt::FormatRFC3339(t.sec, t.nsec, platform::timefmt::Zone::kUTC,
                                          platform::timefmt::Fraction::kNanos);
}

std::optional<Timestamp> ParseRFC3339(std::string_view s) {
  auto t = platform::timefmt::ParseRFC3339(s);
  if (!t) return std::nullopt;
  return Timestamp{t->sec, t->nsec};
}

Expected<std::string> NewInstallID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return platform::Fail(std::string("telemetry: generate install id: ") + buf);
  }
  // A version 4 UUID has the high half of byte 6 set to 4 and the top two bits of byte 8 set to
  // 10; the other 122 bits stay random. For example, 0xAB in byte 6 becomes 0x4B, and 0xFF in byte
  // 8 becomes 0xBF.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping, 36 characters in all.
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
    // A missing file is a normal first start and gives an empty optional. Other failures must stay
    // errors, because New answers an empty result by making a new id and saving over the path.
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
  // The temporary file sits beside the target, since rename can replace a file atomically only
  // within one file system. Until the rename the old state stays untouched, and O_TRUNC clears
  // what an interrupted save left behind.
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    return std::unexpected(platform::ErrnoError("telemetry: write state: open " + tmp, errno));
  std::string_view rest = data;
  // write may take only part of the data, so the loop goes on with the rest; a call interrupted by
  // a signal is simply repeated.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      int err = errno;
      ::close(fd);
      return std::unexpected(platform::ErrnoError("telemetry: write state: write " + tmp, err));
    }
    rest.remove_prefix(size_t(n));
  }
  (void)::fsync(fd);
  // Some file systems report a write error only at close, so a failure here must stop the rename.
  if (::close(fd) != 0)
    return std::unexpected(platform::ErrnoError("telemetry: write state: close " + tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return std::unexpected(
        platform::ErrnoError("telemetry: replace state: rename " + tmp + " " + path, errno));
  return {};
}

}  // namespace foundation::telemetry
