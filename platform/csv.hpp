#pragma once
// CSV reading: comma-separated fields, standard double-quote quoting (a
// quoted field may span lines, "" is a quote), lines beginning with a
// comment character skipped, empty lines skipped, optionally leading blanks
// of fields dropped, any number of fields per record. A malformed record is
// reported as an error in its place and reading goes on with the next line.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::csv {

struct Options {
  char comment = '#';  // 0: no comment lines
  bool trim_leading_space = true;
};

struct Record {
  std::vector<std::string> fields;
  // Non-empty when the record did not parse: "parse error on line 3,
  // column 5: bare \" in non-quoted field".
  std::string error;
  size_t line = 0;  // line on which the record starts, from 1
};

std::vector<Record> ReadAll(std::string_view text, const Options& opts = {});

}  // namespace platform::csv
