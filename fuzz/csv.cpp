// The CSV reader: the first byte picks the options (comment character,
// leading blanks), the rest is the text. Records come in line order and a
// record never holds more text than the input.

#include "platform/csv.hpp"
#include "fuzz/target.hpp"

FUZZ_TARGET(csv) {
  if (data.empty()) return;
  platform::csv::Options opts;
  const uint8_t b = uint8_t(data[0]);
  opts.comment = (b & 1) ? '#' : (b & 2) ? ';' : 0;
  opts.trim_leading_space = (b & 4) != 0;
  data.remove_prefix(1);
  size_t line = 0;
  for (const auto& r : platform::csv::ReadAll(data, opts)) {
    FUZZ_CHECK(r.line > line);
    line = r.line;
    size_t bytes = 0;
    for (const auto& f : r.fields) bytes += f.size();
    FUZZ_CHECK(bytes <= data.size());
  }
}
