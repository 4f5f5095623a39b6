// CP866 and UTF-8: encoding, lossy encoding and decoding of any bytes, with
// the round trips the displays rely on: every byte decodes and encodes back
// to itself, and text that encodes decodes back to the same UTF-8.

#include "platform/cp866.hpp"
#include "fuzz/target.hpp"
#include "platform/utf8.hpp"

FUZZ_TARGET(cp866) {
  using namespace platform;
  // Decoding any bytes gives valid UTF-8 that encodes back to those bytes.
  std::string text = cp866::CP866ToUtf8(data);
  for (size_t i = 0; i < text.size();) {
    size_t n = utf8::SeqLen(text, i);
    FUZZ_CHECK(n > 0);
    i += n;
  }
  auto again = cp866::Utf8ToCP866(text);
  FUZZ_CHECK(again && *again == data);

  // Encoding the input as UTF-8: when it encodes, it decodes back to itself
  // and the lossy form is the same; the lossy form has one byte per
  // character or invalid byte.
  auto enc = cp866::Utf8ToCP866(data);
  std::string lossy = cp866::Utf8ToCP866Lossy(data);
  size_t units = 0;
  bool valid = true;
  for (size_t i = 0; i < data.size(); ++units) {
    size_t n = utf8::SeqLen(data, i);
    if (n == 0) valid = false;
    if (n > 0) (void)utf8::CodePoint(data, i, n);
    i += n ? n : 1;
  }
  FUZZ_CHECK(lossy.size() == units);
  if (enc) {
    FUZZ_CHECK(valid);
    FUZZ_CHECK(*enc == lossy);
    FUZZ_CHECK(cp866::CP866ToUtf8(*enc) == data);
  }
}
