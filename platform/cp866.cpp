#include "platform/cp866.hpp"

#include <fmt/format.h>
#include <iconv.h>

#include <cerrno>
#include <cstdint>

#include "platform/utf8.hpp"

namespace platform::cp866 {

namespace {

const iconv_t kBad = reinterpret_cast<iconv_t>(static_cast<std::intptr_t>(-1));

// Converter owns one iconv descriptor. A descriptor carries shift state and
// must not be used by two threads at once, so each thread has its own.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)), err_(errno) {}
  ~Converter() {
    if (cd_ != kBad) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool Ok() const { return cd_ != kBad; }
  int OpenError() const { return err_; }

  // Run converts as much as fits; returns false with errno set when it
  // stopped at a sequence it cannot convert.
  bool Run(const char*& in, size_t& in_left, char*& out, size_t& out_left) {
    char* ip = const_cast<char*>(in);  // iconv's signature is not const-correct
    const size_t r = iconv(cd_, &ip, &in_left, &out, &out_left);
    in = ip;
    return r != static_cast<size_t>(-1);
  }
  void ResetState() { iconv(cd_, nullptr, nullptr, nullptr, nullptr); }

 private:
  iconv_t cd_;
  int err_;
};

Converter& Encoder() {
  thread_local Converter c("CP866", "UTF-8");
  return c;
}

Converter& Decoder() {
  thread_local Converter c("UTF-8", "CP866");
  return c;
}

// nextTag finds the first Unicode tag character (U+E0000-U+E007F) at or
// after `from`, or the end. The C library's converters drop these without
// a word; they have no code in CP866, so the encoder stops at them as at
// any other character without one.
size_t nextTag(std::string_view s, size_t from) {
  for (size_t i = s.find('\xF3', from); i != std::string_view::npos; i = s.find('\xF3', i + 1))
    if (utf8::SeqLen(s, i) == 4 && (utf8::CodePoint(s, i, 4) >> 7) == (0xE0000 >> 7)) return i;
  return s.size();
}

// Encode converts UTF-8 to CP866. With lossy, each character without a code
// and each stray byte becomes '?'; otherwise the first one is the error.
Expected<std::string> Encode(std::string_view text, bool lossy) {
  Converter& conv = Encoder();
  if (!conv.Ok()) return Fail(ErrnoError("cp866: iconv_open", conv.OpenError()));
  conv.ResetState();
  // One output byte per character at most, and a character is at least one
  // input byte: the input size always suffices.
  std::string out(text.size(), '\0');
  const char* in = text.data();
  char* op = out.data();
  size_t out_left = out.size();
  for (;;) {
    // Convert up to the next tag character; what stops the conversion
    // there, or earlier, is written as '?' or is the error.
    size_t pos = static_cast<size_t>(in - text.data());
    size_t seg_left = nextTag(text, pos) - pos;
    if (seg_left > 0 && !conv.Run(in, seg_left, op, out_left) && errno != EILSEQ &&
        errno != EINVAL) {
      return Fail(ErrnoError("cp866: iconv", errno));
    }
    pos = static_cast<size_t>(in - text.data());
    if (pos == text.size()) break;
    const size_t n = utf8::SeqLen(text, pos);
    if (!lossy) {
      if (n == 0) {
        return Fail(fmt::format("invalid UTF-8 byte 0x{:02x} at offset {}",
                                static_cast<unsigned char>(text[pos]), pos));
      }
      return Fail(fmt::format("character \"{}\" (U+{:04X}) has no code in CP866",
                              text.substr(pos, n),
                              static_cast<std::uint32_t>(utf8::CodePoint(text, pos, n))));
    }
    *op++ = '?';
    --out_left;
    in += n == 0 ? 1 : n;
    conv.ResetState();
  }
  out.resize(out.size() - out_left);
  return out;
}

}  // namespace

Expected<std::string> Utf8ToCP866(std::string_view utf8) { return Encode(utf8, false); }

std::string Utf8ToCP866Lossy(std::string_view utf8) {
  auto r = Encode(utf8, true);
  // Only a missing converter fails in lossy mode; fall back to ASCII then.
  if (r) return std::move(*r);
  std::string out;
  for (char c : utf8) out.push_back(static_cast<unsigned char>(c) < 0x80 ? c : '?');
  return out;
}

std::string CP866ToUtf8(std::string_view bytes) {
  Converter& conv = Decoder();
  std::string out;
  if (!conv.Ok()) {
    // Without a converter only the ASCII half can be trusted.
    for (char c : bytes) out += static_cast<unsigned char>(c) < 0x80 ? std::string(1, c) : "\uFFFD";
    return out;
  }
  conv.ResetState();
  // Every CP866 character is at most three bytes in UTF-8.
  out.assign(bytes.size() * 3, '\0');
  const char* in = bytes.data();
  size_t in_left = bytes.size();
  char* op = out.data();
  size_t out_left = out.size();
  while (in_left > 0) {
    if (conv.Run(in, in_left, op, out_left)) break;
    if (out_left < 3) break;  // cannot happen with the sizing above
    // Every byte value is defined in this code page; should a converter
    // still refuse one, keep going with a replacement character.
    static constexpr std::string_view kReplacement = "\uFFFD";
    for (char c : kReplacement) *op++ = c;
    out_left -= kReplacement.size();
    ++in;
    --in_left;
    conv.ResetState();
  }
  out.resize(out.size() - out_left);
  return out;
}

}  // namespace platform::cp866
