/*
 * Turns a level, a message and attributes into one line of text and passes it to the process-wide
 * handler. Attribute values become strings when they are constructed, so handlers only quote and
 * join them. Logging copies the current handler pointer under the slot's lock, then formats and
 * writes without that lock. Each handler has a mutex of its own, held only while the finished line
 * goes to its writers.
 */
#include "platform/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "platform/timefmt.hpp"

namespace platform::log {

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

// Picks the unit by magnitude and drops trailing zeros: 1500 ns gives "1.5µs", 61.5 s gives
// "1m1.5s" and 90 minutes gives "1h30m0s". Minutes are kept once there are hours, even when they
// are zero.
std::string FormatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating the smallest int64 would overflow, so 1 is added before the negation and again
  // afterwards in unsigned arithmetic.
  uint64_t u = ns < 0 ? uint64_t(-(ns + 1)) + 1 : uint64_t(ns);
  auto trim = [](std::string s) {
    // Zeros are stripped only after a decimal point; otherwise "250" would shrink to "25".
    if (s.find('.') != std::string::npos) {
      while (!s.empty() && s.back() == '0') s.pop_back();
      if (!s.empty() && s.back() == '.') s.pop_back();
    }
    return s;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + trim(fmt::format("{:.3f}", double(u) / 1e3)) + "µs";
  if (u < 1000000000) return sign + trim(fmt::format("{:.6f}", double(u) / 1e6)) + "ms";
  uint64_t secs = u / 1000000000, frac = u % 1000000000;
  uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
  std::string out = sign;
  if (h) out += std::to_string(h) + "h";
  if (h || m) out += std::to_string(m) + "m";
  std::string sec = std::to_string(s);
  if (frac) sec = trim(fmt::format("{}.{:09d}", s, frac));
  return out + sec + "s";
}

Attr::Attr(std::string_view k, double v) : key(k) {
  // Whole values below 1e21 are written digit by digit, so 1e20 does not turn into exponent form.
  // NaN and infinity take the other branch.
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e21) {
    value = fmt::format("{:.0f}", v);
  } else {
    value = fmt::format("{}", v);
  }
}

namespace {

// Length of a valid UTF-8 sequence at s[i], or 0 when invalid.
size_t Utf8Len(std::string_view s, size_t i, uint32_t& cp) {
  unsigned char c = s[i];
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  // Rejects stray continuation bytes, lead bytes from 0xF8 up and sequences cut off by the end of
  // the text.
  if (n == 0 || c >= 0xF8 || i + n > s.size()) return 0;
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes.
  cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = s[i + k];
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid even when the bytes are well
  // shaped: C0 80 decodes to 0, which needs no second byte.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

// PrintableRune: letters, marks, numbers, punctuation and symbols. Controls,
// spaces other than the ASCII one, invisible format characters and private
// use characters are not, so a value holding them is quoted and escaped
// rather than shown as if it were something else.
bool PrintableRune(uint32_t cp) {
  struct Range {
    uint32_t lo, hi;
  };
  // Code points outside these ranges count as printable, so a new exception has to be added here.
  static constexpr Range kNot[] = {
      {0x00, 0x1F},       {0x7F, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},
      {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x8E2, 0x8E2},
      {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  for (const auto& r : kNot)
    if (cp >= r.lo && cp <= r.hi) return false;
  return true;
}

bool NeedsQuoting(std::string_view s) {
  // An empty value is written as "" so that the key is not followed by nothing.
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c < 0x80) {
      if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7F) return true;
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = Utf8Len(s, i, cp);
    if (n == 0 || !PrintableRune(cp)) return true;
    i += n;
  }
  return false;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out += char(c);
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = Utf8Len(s, i, cp);
    if (n == 0) {
      // Only the bad byte is escaped and skipped, so valid text right after it is still decoded.
      out += fmt::format("\\x{:02x}", c);
      ++i;
    } else if (!PrintableRune(cp)) {
      out += cp < 0x10000 ? fmt::format("\\u{:04x}", cp) : fmt::format("\\U{:08x}", cp);
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

void AppendAttrs(std::string& line, std::span<const Attr> attrs) {
  for (const auto& a : attrs) {
    line += ' ';
    AppendValue(line, a.key);
    line += '=';
    AppendValue(line, a.value);
  }
}

struct LocalTime {
  std::tm tm{};
};

LocalTime Now() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  LocalTime lt;
  // The reentrant call matters because handlers read the time before taking their lock, so several
  // threads may be here at once.
  localtime_r(&t, &lt.tm);
  return lt;
}

// Slot: the process-wide handler. A plain mutex rather than an atomic
// shared_ptr: the library's atomic shared_ptr guards itself with a lock bit
// that the thread sanitizer cannot see, so every log line beside a handler
// change was reported as a race.
struct Slot {
  std::mutex mu;
  // Starting with a handler in place lets Log run before any SetDefault call.
  std::shared_ptr<Handler> handler = std::make_shared<DefaultHandler>();

  static Slot& Get() {
    static Slot slot;
    return slot;
  }
};

}  // namespace

void AppendValue(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out.append(s);
  }
}

Expected<size_t> FdWriter::Write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    auto n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      // A signal before any byte was written is not a failure, so the same part is tried again.
      // Short writes are continued by the loop.
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError("write", errno));
    }
    done += size_t(n);
  }
  return done;
}

TextHandler::TextHandler(Level min, std::vector<std::shared_ptr<Writer>> writers)
    : min_(min), writers_(std::move(writers)) {}

void TextHandler::Handle(Level l, std::string_view msg, std::span<const Attr> attrs) {
  std::string line;
  line.reserve(128);
  line += "time=";
  line += timefmt::NowRFC3339(timefmt::Zone::kLocal, timefmt::Fraction::kMillis);
  line += " level=";
  line += LevelName(l);
  line += " msg=";
  AppendValue(line, msg);
  AppendAttrs(line, attrs);
  line += '\n';
  // The line is complete by now, so the lock covers only the writes and keeps records in the same
  // order on each writer.
  std::lock_guard lock(mu_);
  for (auto& w : writers_) (void)w->Write(line);
}

// A null writer selects stderr, so w_ is set either way.
DefaultHandler::DefaultHandler(std::shared_ptr<Writer> w, Level min)
    : w_(w ? std::move(w) : std::make_shared<FdWriter>(2)), min_(min) {}

void DefaultHandler::Handle(Level l, std::string_view msg, std::span<const Attr> attrs) {
  LocalTime lt = Now();
  std::string line =
      fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", lt.tm.tm_year + 1900,
                  lt.tm.tm_mon + 1, lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec);
  line += LevelName(l);
  line += ' ';
  // The message goes in unquoted here, unlike in TextHandler; only keys and values are quoted when
  // needed.
  line += msg;
  AppendAttrs(line, attrs);
  line += '\n';
  std::lock_guard lock(mu_);
  (void)w_->Write(line);
}

// The handler must not be null, because Log calls it without a check.
void SetDefault(std::shared_ptr<Handler> h) {
  auto& slot = Slot::Get();
  std::lock_guard lock(slot.mu);
  slot.handler.swap(h);  // the old handler is released outside the lock
}

// Returns a shared copy, so a record in progress keeps its handler alive while another thread
// swaps it.
std::shared_ptr<Handler> Default() {
  auto& slot = Slot::Get();
  std::lock_guard lock(slot.mu);
  return slot.handler;
}

void Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) {
  auto h = Default();
  // The attributes were already turned into text by the caller, so a filtered record saves the
  // line and the write but not that work.
  if (!h->Enabled(l)) return;
  h->Handle(l, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
}

}  // namespace platform::log
