// RFC 3339 time stamps: parsing any text, and the round trip a stored
// record makes (what parses formats in UTC and parses back to the same
// instant; any instant formats and parses back).

#include <cstring>

#include "fuzz/target.hpp"
#include "platform/timefmt.hpp"

FUZZ_TARGET(timefmt) {
  using namespace platform::timefmt;
  if (auto t = ParseRFC3339(data)) {
    FUZZ_CHECK(t->nsec <= 999999999);
    auto text = FormatRFC3339(t->sec, t->nsec, Zone::kUTC, Fraction::kNanos);
    auto back = ParseRFC3339(text);
    FUZZ_CHECK(back && back->sec == t->sec && back->nsec == t->nsec);
    // A whole-second UTC stamp is written back exactly as it was read: a
    // date that does not exist (February 31) must not parse.
    if (data.size() == 20 && data.back() == 'Z')
      FUZZ_CHECK(FormatRFC3339(t->sec, 0, Zone::kUTC, Fraction::kNone) == data);
  }
  // Any instant of years 0001..9999, from the first 12 bytes.
  if (data.size() >= 12) {
    int64_t raw;
    uint32_t ns;
    std::memcpy(&raw, data.data(), 8);
    std::memcpy(&ns, data.data() + 8, 4);
    constexpr int64_t kMin = -62135596800;   // 0001-01-01T00:00:00Z
    constexpr int64_t kSpan = 315537897600;  // up to 9999-12-31T23:59:59Z
    int64_t sec = kMin + int64_t(uint64_t(raw) % uint64_t(kSpan));
    ns %= 1000000000;
    for (auto f : {Fraction::kNone, Fraction::kMillis, Fraction::kNanos}) {
      auto text = FormatRFC3339(sec, ns, Zone::kUTC, f);
      auto back = ParseRFC3339(text);
      FUZZ_CHECK(back && back->sec == sec);
      uint32_t want = f == Fraction::kNone     ? 0
                      : f == Fraction::kMillis ? ns / 1000000 * 1000000
                                               : ns;
      FUZZ_CHECK(back->nsec == want);
    }
  }
}
