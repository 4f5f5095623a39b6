/*
 * Checks that RFC 3339 text is written and read correctly across zones, fraction styles and
 * far-off dates. Formatting is tried both with a clock time point and with seconds plus
 * nanoseconds since 1970, the pair that parsing also yields. Local-time cases depend on the
 * process-wide TZ variable, so each runs inside a ZoneScope that puts the former value back.
 */
#include "platform/timefmt.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono;
using platform::timefmt::FormatRFC3339;
using platform::timefmt::Fraction;
using platform::timefmt::ParseRFC3339;
using platform::timefmt::Zone;

// ZoneScope sets the process time zone for one test and restores it.
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    // Copied into a string before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again; changing the variable alone need not affect later
    // conversions.
    tzset();
  }
  ~ZoneScope() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set at all, which differs from set to an empty string, so the destructor
  // then removes the variable.
  std::optional<std::string> old_;
};

// Midnight UTC, held in nanoseconds so that a case can add a single one.
const sys_time<nanoseconds> kDay = sys_days{2024y / 3 / 5};

TEST(TimeFormat, EveryZoneAndFraction) {
  struct Case {
    const char* tz;
    sys_time<nanoseconds> t;
    Zone zone;
    Fraction fraction;
    std::string want;
  };
  const auto t = kDay + 7h + 8min + 9s + 120ms;
  // POSIX TZ offsets count westward: EET-2 is two hours ahead of UTC and prints +02:00. kMillis
  // keeps three digits and cuts the rest, so 5.999 ms gives .005; kNanos drops trailing zeros, and
  // the point too when nothing is left.
  const std::vector<Case> cases = {
      {"UTC", t, Zone::kUTC, Fraction::kNone, "2024-03-05T07:08:09Z"},
      {"UTC", t, Zone::kUTC, Fraction::kMillis, "2024-03-05T07:08:09.120Z"},
      {"UTC", t, Zone::kUTC, Fraction::kNanos, "2024-03-05T07:08:09.12Z"},
      {"UTC", kDay, Zone::kUTC, Fraction::kMillis, "2024-03-05T00:00:00.000Z"},
      {"UTC", kDay, Zone::kUTC, Fraction::kNanos, "2024-03-05T00:00:00Z"},
      {"UTC", kDay + 5ms + 999us, Zone::kUTC, Fraction::kMillis, "2024-03-05T00:00:00.005Z"},
      {"UTC", kDay + 1ns, Zone::kUTC, Fraction::kNanos, "2024-03-05T00:00:00.000000001Z"},
      // Local time in UTC reads Z, not +00:00.
      {"UTC", t, Zone::kLocal, Fraction::kNone, "2024-03-05T07:08:09Z"},
      {"EET-2", t, Zone::kLocal, Fraction::kNanos, "2024-03-05T09:08:09.12+02:00"},
      {"EET-2", t, Zone::kLocal, Fraction::kMillis, "2024-03-05T09:08:09.120+02:00"},
      {"EET-2", t, Zone::kUTC, Fraction::kNone, "2024-03-05T07:08:09Z"},
      {"EST5", t, Zone::kLocal, Fraction::kNone, "2024-03-05T02:08:09-05:00"},
      {"IST-5:30", t, Zone::kLocal, Fraction::kNone, "2024-03-05T12:38:09+05:30"},
      // The local date moves with the offset.
      {"EST5", kDay + 1h, Zone::kLocal, Fraction::kNone, "2024-03-04T20:00:00-05:00"},
  };
  for (const auto& c : cases) {
    ZoneScope zone(c.tz);
    // The cast keeps the 1 ns case intact only where system_clock ticks in nanoseconds, as in
    // libstdc++.
    EXPECT_EQ(FormatRFC3339(time_point_cast<system_clock::duration>(c.t), c.zone, c.fraction),
              c.want)
        << c.tz << " " << c.want;
  }
}

// Signed 64-bit nanoseconds reach only about the years 1677 to 2262, so these dates need separate
// seconds. Nanoseconds count forward even before 1970: -1 s plus 500000000 ns is 23:59:59.5.
TEST(TimeFormat, InstantsBeyondTheClockRange) {
  EXPECT_EQ(FormatRFC3339(0, 0, Zone::kUTC, Fraction::kNanos), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(0, 120, Zone::kUTC, Fraction::kNanos), "1970-01-01T00:00:00.00000012Z");
  EXPECT_EQ(FormatRFC3339(-1, 500000000, Zone::kUTC, Fraction::kNanos), "1969-12-31T23:59:59.5Z");
  EXPECT_EQ(FormatRFC3339(-62135596800, 0, Zone::kUTC, Fraction::kNanos), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(253402300799, 0, Zone::kUTC, Fraction::kNone), "9999-12-31T23:59:59Z");
}

TEST(TimeFormat, ParseReadsWhatFormatWrites) {
  struct Case {
    std::string text;
    int64_t sec;
    uint32_t nsec;
  };
  // The offset is subtracted to reach UTC: 06:04:05+03:00 and 22:04:05-05:00 the evening before
  // are both 03:04:05Z. The fraction .25 scales to 250000000 ns.
  const std::vector<Case> cases = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"0001-01-01T00:00:00Z", -62135596800, 0},
      {"2026-01-02T06:04:05.25+03:00", 1767323045, 250000000},
      {"2026-01-02T03:04:05.25Z", 1767323045, 250000000},
      {"2026-01-01T22:04:05.000000001-05:00", 1767323045, 1},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->sec, c.sec) << c.text;
    EXPECT_EQ(got->nsec, c.nsec) << c.text;
  }
  // The original offset is not kept, so the round trip returns the same instant written in UTC.
  auto back = ParseRFC3339("2026-01-02T06:04:05.25+03:00");
  ASSERT_TRUE(back);
  EXPECT_EQ(FormatRFC3339(back->sec, back->nsec, Zone::kUTC, Fraction::kNanos),
            "2026-01-02T03:04:05.25Z");
  // A fraction needs one to nine digits, an offset needs its colon, and nothing may follow the
  // zone.
  for (const char* bad :
       {"", "2026-01-02", "2026-01-02T03:04:05", "2026-13-02T03:04:05Z", "2026-01-02 03:04:05Z",
        "2026-01-02T03:04:05.Z", "2026-01-02T03:04:05.1234567890Z", "2026-01-02T03:04:05+0300",
        "2026-01-02T03:04:05Zx", "2026-01-02T24:04:05Z"})
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
}

}  // namespace
