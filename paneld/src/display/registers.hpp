#pragma once
// The display's register map and the operations built on it: three text
// lines of 7 registers (two CP866 characters each, the first in the high
// byte), one colour register per line, a brightness register, two device
// information blocks. Every request goes to unit 247 and carries one
// register (function 3 or 16, quantity 1), as the displays expect.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace paneld::display {

using platform::Expected;

inline constexpr uint8_t kUnit = 247;
inline constexpr uint16_t kTopLine = 0;
inline constexpr uint16_t kMiddleLine = 7;
inline constexpr uint16_t kBottomLine = 14;
inline constexpr uint16_t kLastTextRegister = 20;
inline constexpr uint16_t kBrightness = 60000;
inline constexpr uint16_t kColorTop = 60100;
inline constexpr uint16_t kColorMiddle = 60101;
inline constexpr uint16_t kColorBottom = 60102;
inline constexpr uint16_t kInfoFirst = 61000;
inline constexpr uint16_t kInfoLast = 61060;
inline constexpr uint16_t kInfo2First = 61090;
inline constexpr uint16_t kInfo2Last = 61110;

using Color = int64_t;
inline constexpr Color kWhite = 7;

// Colour names in code order (code = index + 1).
const std::vector<std::string>& ColorNames();
// ParseColor: empty -> 7; a name in any case -> its code; a decimal integer
// above 0 unchanged; anything else -> 7.
Color ParseColor(std::string_view text);
// ValidColor: empty, a name in any case, or a decimal integer 1..7.
bool ValidColor(std::string_view text);

// EncodePair gives the register value of a one- or two-character piece.
Expected<uint16_t> EncodePair(std::string_view piece);
// SplitPairs cuts UTF-8 text into pieces of two code points (the last may
// hold one); invalid UTF-8 bytes become one-byte pieces that fail encoding.
std::vector<std::string> SplitPairs(std::string_view text);
// EncodeLine gives the registers of a line, or "encode pair %q: %w" for the
// first piece that cannot be encoded.
Expected<std::vector<uint16_t>> EncodeLine(std::string_view text);
// DecodeLine reads registers back into text (zero bytes skipped).
std::string DecodeLine(const std::vector<uint16_t>& regs);

// CodePoints counts the characters of UTF-8 text.
size_t CodePoints(std::string_view text);

// RegisterValue: one entry of a register read.
struct RegisterValue {
  uint16_t address = 0;
  uint16_t value = 0;
  std::string hex;         // "0x%04X"; empty when the read failed
  std::string error;       // empty on success
  bool timed_out = false;  // the error is a time-out or the walk's deadline
};

// Conn is one open connection to a display: the two requests the display
// understands. Implemented over the platform Modbus client.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual Expected<void> WriteRegister(uint16_t addr, uint16_t value) = 0;
  virtual Expected<uint16_t> ReadRegister(uint16_t addr) = 0;
};

// "clear register %d: %w" at the first failure.
Expected<void> ClearDisplay(Conn& c);
// Levels outside 1..10 are written as 10.
Expected<void> SetBrightness(Conn& c, int64_t level);
Expected<void> SetColor(Conn& c, uint16_t reg, Color color);
// "encode pair %q: %w" or "write register %d: %w"; pieces before the failing
// one stay written.
Expected<void> ShowText(Conn& c, std::string_view text, uint16_t first);
// ReadRegisters reads first..last one register at a time. The walk stops
// early, reporting the rest of the range with the reason and without asking
// the display, at a read that times out (a silent display would otherwise
// hold its worker for two seconds per register) and once the deadline has
// passed (a display that answers every read slowly would otherwise hold it
// for minutes). Other failures are listed and the walk goes on.
std::vector<RegisterValue> ReadRegisters(
    Conn& c, uint16_t first, uint16_t last,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// AllFailed: an error (the first entry's, kind kDeadline when that read
// timed out) when no entry of a non-empty walk was read.
Expected<void> AllFailed(const std::vector<RegisterValue>& regs);

}  // namespace paneld::display
