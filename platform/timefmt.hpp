#pragma once
// RFC 3339 time stamps as the programs write them in answers, logs and
// stored records: local time with its zone offset ("+03:00") or UTC, "Z"
// whenever the offset is zero, and a fraction of a second in one of three
// forms.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::timefmt {

enum class Zone {
  kLocal,  // the process's time zone, offset written as +hh:mm / -hh:mm
  kUTC,
};

enum class Fraction {
  kNone,    // whole seconds: 2026-01-02T15:04:05Z
  kMillis,  // always three digits: 2026-01-02T15:04:05.070+03:00
  kNanos,   // up to nine digits without trailing zeros, none on a whole second
};

// Instant: seconds and nanoseconds since the Unix epoch, with a range far
// beyond a nanosecond time_point (stored records may hold any RFC 3339 time).
struct Instant {
  int64_t sec = 0;
  uint32_t nsec = 0;  // 0..999999999
};

// FormatRFC3339 writes the instant sec.nsec after the Unix epoch (nsec in
// 0..999999999). Works for any year, the zero time "0001-01-01T00:00:00Z"
// included.
std::string FormatRFC3339(int64_t sec, uint32_t nsec, Zone zone, Fraction fraction);
std::string FormatRFC3339(std::chrono::system_clock::time_point t, Zone zone, Fraction fraction);

// NowRFC3339 formats the current time.
std::string NowRFC3339(Zone zone, Fraction fraction);

// ParseRFC3339 reads "YYYY-MM-DDThh:mm:ss[.f{1,9}](Z|+hh:mm|-hh:mm)";
// nullopt for anything else (out-of-range fields, a missing zone, trailing
// bytes).
std::optional<Instant> ParseRFC3339(std::string_view s);

}  // namespace platform::timefmt
