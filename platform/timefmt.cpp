/*
 * Converts between Unix epoch seconds and RFC 3339 text, doing the calendar arithmetic itself and
 * asking the C library only for local time. Formatting breaks the seconds into a Fields value, in
 * UTC or local time, and prints that; the time_point and current-time forms reduce to the same
 * function. Parsing goes the other way: it checks characters at fixed positions, turns the date
 * into a day count and subtracts the zone offset. Day counts and seconds are rounded down, not
 * toward zero, so that times before 1970 keep a non-negative time of day and fraction.
 */
#include "platform/timefmt.hpp"

#include <ctime>

#include <fmt/format.h>

namespace platform::timefmt {

namespace {

// Civil calendar conversions, proleptic Gregorian, days since 1970-01-01.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March here, so January and February belong to the year before and a
  // leap day is the last day of its year.
  y -= m <= 2;
  // Subtracting 399 first makes the division round down for negative years: -1 gives era -1, and
  // yoe stays in 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  // With March as month 0, (153 * month + 2) / 5 is the number of days before that month: 0 for
  // March, 155 / 5 = 31 for April.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  return era * 146097 + int64_t(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  // The corrections take out leap days before dividing by 365. On the last day of an era, 146096,
  // they leave 146096 - 100 + 4 - 1 = 145999, which gives year 399; without the last term it would
  // be 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = int64_t(yoe) + era * 400 + (m <= 2);
}

// m must be 1..12, since it indexes the table directly.
int64_t DaysInMonth(int64_t y, unsigned m) {
  static constexpr int64_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z: the instants a four-digit
// year can write.
constexpr int64_t kFirstSecond = -62167219200;
constexpr int64_t kLastSecond = 253402300799;

// Checks the bounds itself, so callers may pass a position near the end. On false, out may hold a
// partial value.
bool Digits(std::string_view s, size_t pos, size_t n, int64_t& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

struct Fields {
  int64_t year;
  unsigned month, day, hour, minute, second;
  long offset;  // seconds east of UTC
};

Fields UTCFields(int64_t sec) {
  // Rounds down for negative seconds: -1 gives day -1 and a rest of 86399, which is 23:59:59 on
  // 1969-12-31.
  int64_t days = sec >= 0 ? sec / 86400 : -((-sec + 86399) / 86400);
  int64_t rest = sec - days * 86400;
  Fields f{};
  CivilFromDays(days, f.year, f.month, f.day);
  f.hour = unsigned(rest / 3600);
  f.minute = unsigned(rest / 60 % 60);
  f.second = unsigned(rest % 60);
  f.offset = 0;
  return f;
}

Fields LocalFields(int64_t sec) {
  std::time_t t = static_cast<std::time_t>(sec);
  std::tm tm{};
  // When the C library cannot convert the time, the stamp falls back to UTC and so ends in Z.
  if (localtime_r(&t, &tm) == nullptr) return UTCFields(sec);
  return Fields{int64_t(tm.tm_year) + 1900,
                unsigned(tm.tm_mon + 1),
                unsigned(tm.tm_mday),
                unsigned(tm.tm_hour),
                unsigned(tm.tm_min),
                unsigned(tm.tm_sec),
                tm.tm_gmtoff};
}

}  // namespace

std::string FormatRFC3339(int64_t sec, uint32_t nsec, Zone zone, Fraction fraction) {
  const Fields f = zone == Zone::kUTC ? UTCFields(sec) : LocalFields(sec);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", f.year, f.month, f.day,
                                f.hour, f.minute, f.second);
  switch (fraction) {
    case Fraction::kNone:
      break;
    case Fraction::kMillis:
      // Cuts rather than rounds, so 999999999 gives .999 and never carries into the next second.
      out += fmt::format(".{:03d}", nsec / 1000000);
      break;
    case Fraction::kNanos:
      if (nsec != 0) {
        // Padding to nine digits keeps the leading zeros: 70000000 becomes 070000000, then 07. The
        // trimming loop stops because nsec is not zero here.
        std::string digits = fmt::format("{:09d}", nsec);
        while (digits.back() == '0') digits.pop_back();
        out += '.';
        out += digits;
      }
      break;
  }
  if (f.offset == 0) {
    out += 'Z';
  } else {
    // The sign is taken off first so that both parts print as positive numbers: -12600 gives
    // -03:30.
    const long off = f.offset < 0 ? -f.offset : f.offset;
    out += fmt::format("{}{:02d}:{:02d}", f.offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

std::string FormatRFC3339(std::chrono::system_clock::time_point t, Zone zone, Fraction fraction) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  // floor keeps the remainder non-negative before the epoch: -0.25 s becomes second -1 and
  // 750000000 ns.
  const auto secs = floor<seconds>(since);
  const auto nsec = duration_cast<nanoseconds>(since - secs).count();
  return FormatRFC3339(secs.count(), uint32_t(nsec), zone, fraction);
}

std::string NowRFC3339(Zone zone, Fraction fraction) {
  return FormatRFC3339(std::chrono::system_clock::now(), zone, fraction);
}

std::optional<Instant> ParseRFC3339(std::string_view s) {
  int64_t y, mo, d, h, mi, se;
  // The length test must precede the direct indexing. Twenty bytes are the 19 of date and time
  // plus at least one for the zone, so s[19] exists below.
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || s[10] != 'T' || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se))
    return std::nullopt;
  // The month is tested before DaysInMonth uses it as an index. A leap second written as 60 is
  // refused.
  if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, unsigned(mo)) || h > 23 || mi > 59 ||
      se > 59)
    return std::nullopt;
  size_t i = 19;
  uint32_t nsec = 0;
  if (s[i] == '.') {
    ++i;
    size_t start = i;
    // The weight of the first fraction digit: .07 adds 0 and then 7 * 10000000, giving 70000000.
    // After nine digits the weight is 0, so longer input cannot overflow nsec before the length
    // check refuses it.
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
  // A zone east of UTC is ahead of it, so its offset is subtracted: 1970-01-01T03:00:00+03:00
  // gives 10800 - 10800 = 0.
  const int64_t sec = days * 86400 + h * 3600 + mi * 60 + se - offset;
  // The offset may carry the instant out of the years a stamp can write
  // ("9999-12-31T23:59:59-01:00"); such a time could not be written back.
  if (sec < kFirstSecond || sec > kLastSecond) return std::nullopt;
  return Instant{sec, nsec};
}

}  // namespace platform::timefmt
