/*
 * Turns text, colours and brightness into register values and moves them over a Conn. Text is cut
 * by SplitPairs and packed by EncodePair, one register per piece; DecodeLine reverses the packing.
 * The writing functions return at the first failed request, while ReadRegisters records a result
 * for each address and leaves the overall verdict to AllFailed. Nothing here retries or locks;
 * that belongs to whoever supplies the Conn.
 */
#include "paneld/src/display/registers.hpp"

#include <fmt/format.h>

#include <cctype>

#include "foundation/config_source.hpp"
#include "platform/cp866.hpp"
#include "platform/utf8.hpp"

namespace paneld::display {

const std::vector<std::string>& ColorNames() {
  static const std::vector<std::string> names = {"RED",    "GREEN",      "YELLOW", "BLUE",
                                                 "PURPLE", "LIGHT_BLUE", "WHITE"};
  return names;
}

namespace {

std::optional<Color> byName(std::string_view text) {
  std::string up(text);
  // The cast matters because toupper is undefined for negative char values, which non-ASCII bytes
  // can be.
  for (auto& ch : up) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  const auto& names = ColorNames();
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == up) return Color(i + 1);
  return std::nullopt;
}

std::optional<int64_t> decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char ch : text)
    if (ch < '0' || ch > '9') return std::nullopt;
  return foundation::config::ParseDecimal(text);
}

}  // namespace

Color ParseColor(std::string_view text) {
  if (text.empty()) return kWhite;
  if (auto c = byName(text)) return *c;
  // More lenient than ValidColor: "12" comes back as 12 although ValidColor refuses it, and "0"
  // falls through to white.
  if (auto n = decimal(text); n && *n > 0) return *n;
  return kWhite;
}

bool ValidColor(std::string_view text) {
  if (text.empty() || byName(text)) return true;
  auto n = decimal(text);
  return n && *n >= 1 && *n <= 7;
}

size_t CodePoints(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++n) {
    size_t len = platform::utf8::SeqLen(text, i);
    // An invalid byte counts as one character, the same step SplitPairs takes, so n code points
    // always make n / 2 pieces, rounded up.
    i += len ? len : 1;
  }
  return n;
}

std::vector<std::string> SplitPairs(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  int chars = 0;
  for (size_t i = 0; i < text.size();) {
    size_t len = platform::utf8::SeqLen(text, i);
    if (len == 0) len = 1;
    cur.append(text.substr(i, len));
    i += len;
    if (++chars == 2) {
      out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next piece is
      // collected.
      cur.clear();
      chars = 0;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

Expected<uint16_t> EncodePair(std::string_view piece) {
  auto bytes = platform::cp866::Utf8ToCP866(piece);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->empty()) return uint16_t(0);
  uint16_t hi = static_cast<unsigned char>((*bytes)[0]);
  uint16_t lo = bytes->size() > 1 ? static_cast<unsigned char>((*bytes)[1]) : 0;
  // "AB" gives 0x4142; a lone "A" gives 0x4100, with zero in the low byte.
  return uint16_t(hi << 8 | lo);
}

// Builds the whole line before returning, so a bad character is found without anything being
// written to a display. The result is not padded: five characters give three registers.
Expected<std::vector<uint16_t>> EncodeLine(std::string_view text) {
  std::vector<uint16_t> regs;
  for (const auto& piece : SplitPairs(text)) {
    auto v = EncodePair(piece);
    if (!v) return platform::Wrap(fmt::format("encode pair \"{}\"", piece), v.error());
    regs.push_back(*v);
  }
  return regs;
}

std::string DecodeLine(const std::vector<uint16_t>& regs) {
  std::string bytes;
  for (uint16_t r : regs) {
    if (r == 0) continue;
    // Each zero half is dropped by itself, so 0x4100 yields just "A".
    if (r >> 8) bytes.push_back(char(r >> 8));
    if (r & 0xFF) bytes.push_back(char(r & 0xFF));
  }
  return platform::cp866::CP866ToUtf8(bytes);
}

Expected<void> ClearDisplay(Conn& c) {
  for (uint16_t r = 0; r <= kLastTextRegister; ++r)
    if (auto e = c.WriteRegister(r, 0); !e)
      return platform::Wrap(fmt::format("clear register {}", r), e.error());
  return {};
}

Expected<void> SetBrightness(Conn& c, int64_t level) {
  // An unset level of 0 therefore means full brightness.
  if (level < 1 || level > 10) level = 10;
  return c.WriteRegister(kBrightness, uint16_t(level));
}

Expected<void> SetColor(Conn& c, uint16_t reg, Color color) {
  return c.WriteRegister(reg, uint16_t(color));
}

// Encodes and writes piece by piece from first on. Five characters write three registers and leave
// the rest of the line as it was, so older, longer text needs clearing beforehand. A line holds 14
// characters; from register 0, a 15th would land in register 7, where the middle line begins.
Expected<void> ShowText(Conn& c, std::string_view text, uint16_t first) {
  uint16_t reg = first;
  for (const auto& piece : SplitPairs(text)) {
    auto v = EncodePair(piece);
    if (!v) return platform::Wrap(fmt::format("encode pair \"{}\"", piece), v.error());
    if (auto e = c.WriteRegister(reg, *v); !e)
      return platform::Wrap(fmt::format("write register {}", reg), e.error());
    ++reg;
  }
  return {};
}

std::vector<RegisterValue> ReadRegisters(Conn& c, uint16_t first, uint16_t last,
                                         std::chrono::steady_clock::time_point deadline) {
  std::vector<RegisterValue> out;
  std::string stop_error;
  // The counter is wider than the address so that the loop also ends when last is 65535; a 16-bit
  // counter would wrap to 0.
  for (uint32_t a = first; a <= last; ++a) {
    RegisterValue rv;
    rv.address = uint16_t(a);
    // Checked between reads, so a read already under way is not cut short.
    if (stop_error.empty() && std::chrono::steady_clock::now() >= deadline)
      stop_error = "register walk: deadline exceeded";
    if (!stop_error.empty()) {
      rv.error = stop_error;
      rv.timed_out = true;
      out.push_back(std::move(rv));
      continue;
    }
    auto v = c.ReadRegister(uint16_t(a));
    if (v) {
      rv.value = *v;
      rv.hex = fmt::format("0x{:04X}", *v);
    } else {
      rv.error = v.error().Message();
      rv.timed_out = v.error().Is(platform::ErrorKind::kDeadline);
      // From here on entries are filled in without a request. In a walk of 61000 to 61060, a
      // time-out at 61002 gives the 58 addresses from 61003 the same error.
      if (rv.timed_out) stop_error = rv.error;
    }
    out.push_back(std::move(rv));
  }
  return out;
}

Expected<void> AllFailed(const std::vector<RegisterValue>& regs) {
  if (regs.empty()) return {};
  for (const auto& r : regs)
    if (r.error.empty()) return {};
  return platform::Fail(regs.front().error, regs.front().timed_out ? platform::ErrorKind::kDeadline
                                                                   : platform::ErrorKind::kOther);
}

}  // namespace paneld::display
