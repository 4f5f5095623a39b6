/*
 * Splits CSV text into records in one forward pass, storing a syntax error in its record instead
 * of ending the read. Next finds the first line of a record and hands over to parse, which takes
 * further lines only while a quoted field stays open. Position and line number advance together, a
 * whole line at a time and before its fields are examined, so after an error reading resumes on
 * the following line.
 */
#include "platform/csv.hpp"

#include <fmt/format.h>

namespace platform::csv {

namespace {

// Holds a view, so the text must outlive the reader. Between calls pos_ is at the start of a line
// and line_ is its number, counted from 1.
class Reader {
 public:
  Reader(std::string_view text, const Options& o) : s_(text), o_(o) {}

  bool Next(Record& rec) {
    rec = Record{};
    // Skip empty and comment lines.
    while (pos_ < s_.size()) {
      std::string_view line = peekLine();
      std::string_view body = stripEOL(line);
      // A zero comment character turns comments off. The test sees the line before any trimming,
      // so an indented comment character is data.
      if (body.empty() || (o_.comment && body[0] == o_.comment)) {
        advanceLine(line);
        continue;
      }
      break;
    }
    if (pos_ >= s_.size()) return false;
    rec.line = line_;
    parse(rec);
    return true;
  }

 private:
  std::string_view peekLine() const {
    size_t nl = s_.find('\n', pos_);
    // The newline stays in the view so that advanceLine steps past it.
    return s_.substr(pos_, nl == std::string_view::npos ? std::string_view::npos : nl - pos_ + 1);
  }
  static std::string_view stripEOL(std::string_view l) {
    if (!l.empty() && l.back() == '\n') l.remove_suffix(1);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return l;
  }
  void advanceLine(std::string_view line) {
    pos_ += line.size();
    ++line_;
  }

  void fail(Record& rec, size_t line, size_t col, std::string_view what) {
    // Fields parsed before the error are dropped, so a failed record carries no partial data.
    rec.fields.clear();
    rec.error = fmt::format("parse error on line {}, column {}: {}", line, col, what);
  }

  // parse reads one record starting at pos_ (a non-empty, non-comment line).
  void parse(Record& rec) {
    std::string_view line = stripEOL(peekLine());
    size_t start_of_line = pos_;
    advanceLine(peekLine());
    size_t i = 0;
    while (true) {
      if (o_.trim_leading_space)
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      if (i < line.size() && line[i] == '"') {
        // Quoted field.
        std::string field;
        ++i;
        while (true) {
          size_t q = line.find('"', i);
          if (q == std::string_view::npos) {
            field.append(line.substr(i));
            // The field goes on on the next line.
            if (pos_ >= s_.size()) {
              // line_ already points past the line being parsed, hence the minus one.
              fail(rec, line_ - 1, line.size() + 1, "extraneous or missing \" in quoted-field");
              return;
            }
            // The stripped line ending comes back as a plain newline, so CRLF inside quotes
            // becomes LF.
            field.push_back('\n');
            line = stripEOL(peekLine());
            start_of_line = pos_;
            advanceLine(peekLine());
            i = 0;
            continue;
          }
          field.append(line.substr(i, q - i));
          i = q + 1;
          // A doubled quote stands for one literal quote: "a""b" yields a"b.
          if (i < line.size() && line[i] == '"') {
            field.push_back('"');
            ++i;
            continue;
          }
          if (i < line.size() && line[i] == ',') {
            ++i;
            rec.fields.push_back(std::move(field));
            break;
          }
          if (i >= line.size()) {
            rec.fields.push_back(std::move(field));
            return;
          }
          fail(rec, line_ - 1, i + 1, "extraneous or missing \" in quoted-field");
          return;
        }
        continue;
      }
      size_t comma = line.find(',', i);
      std::string_view f =
          line.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i);
      if (size_t q = f.find('"'); q != std::string_view::npos) {
        fail(rec, line_ - 1, i + q + 1, "bare \" in non-quoted field");
        return;
      }
      rec.fields.emplace_back(f);
      if (comma == std::string_view::npos) return;
      // After a trailing comma i equals the line length, and the next round adds an empty field:
      // a, gives two fields.
      i = comma + 1;
    }
    (void)start_of_line;
  }

  std::string_view s_;
  Options o_;
  size_t pos_ = 0;
  size_t line_ = 1;
};

}  // namespace

std::vector<Record> ReadAll(std::string_view text, const Options& opts) {
  std::vector<Record> out;
  Reader r(text, opts);
  Record rec;
  while (r.Next(rec)) out.push_back(std::move(rec));
  return out;
}

}  // namespace platform::csv
