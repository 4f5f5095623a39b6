#pragma once
// Text in IBM code page 866 (DOS Cyrillic), the single-byte encoding of the
// LED displays: ASCII in 0x00-0x7F, Cyrillic letters, box drawing and a few
// symbols above. Conversion goes through the C library's iconv ("CP866");
// each thread keeps its own converters, so the functions are thread-safe.

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace platform::cp866 {

// Utf8ToCP866 encodes UTF-8 text. A character that has no CP866 code (the
// euro sign, Latin letters with accents, emoji) or a byte sequence that is
// not UTF-8 is an error naming the first such character, because a display
// must not silently show something else than asked for.
Expected<std::string> Utf8ToCP866(std::string_view utf8);

// Utf8ToCP866Lossy encodes like Utf8ToCP866 but writes '?' for every
// character without a CP866 code and for every byte that is not UTF-8.
std::string Utf8ToCP866Lossy(std::string_view utf8);

// CP866ToUtf8 decodes CP866 bytes. Every byte value has a character in this
// code page, so decoding cannot fail.
std::string CP866ToUtf8(std::string_view bytes);

}  // namespace platform::cp866
