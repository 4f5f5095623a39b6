/*
 * Parses command-line arguments into typed values and writes the usage and error text. Each
 * definition method registers a Flag through Define, stores the default in it and hands out a
 * pointer into it, so definitions must come before parsing. ParseArgs walks the arguments, finds
 * each flag in flags_ and lets Flag::Set convert the text with the parser for its kind; what
 * follows the flags lands in args_. Errors in the arguments go through Fail, which keeps the
 * message in error_ and prints it with the usage.
 */
#include "platform/flags.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "platform/log.hpp"
#include "platform/metrics.hpp"

namespace platform::flags {

namespace {

enum class Kind { kString, kInt, kBool, kFloat, kDuration };

// Quote writes s in double quotes with backslash escapes, as error messages
// and string defaults show values.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    // Unsigned, so that bytes of 0x80 and above do not compare as less than 0x20: UTF-8 text
    // passes through unescaped.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          // Two hex digits, high half first: byte 0x1B becomes \x1b.
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// ParseInt accepts an optional sign and the base prefixes 0x, 0o, 0b and a
// leading 0 for octal. Returns "" or the reason ("parse error", "value out of
// range").
std::string ParseInt(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // from_chars does not read base prefixes, so they are removed here. "0x1F" is 31 and "010" is 8,
  // while "08" fails because 8 is no octal digit. A lone "0" stays decimal, and "0x" alone leaves
  // nothing and fails below.
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return "parse error";
  uint64_t u = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), u, base);
  if (r.ptr != s.data() + s.size()) {
    return r.ec == std::errc::result_out_of_range ? "value out of range" : "parse error";
  }
  if (r.ec == std::errc::result_out_of_range) return "value out of range";
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The magnitude may be one larger for a negative number: 9223372036854775808 is accepted only
  // with a minus sign. Subtracting from 0 in unsigned arithmetic then yields the minimum without
  // signed overflow.
  if (u > kMax + (neg ? 1 : 0)) return "value out of range";
  out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return "";
}

std::string ParseFloat(const std::string& s, double& out) {
  // strtod would skip leading blanks and accept " 1", so they are refused first.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return "parse error";
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return "parse error";
  // ERANGE also reports underflow; only a result that overflowed to infinity is an error, and a
  // tiny number is taken as strtod rounds it.
  if (errno == ERANGE && std::isinf(v)) return "value out of range";
  out = v;
  return "";
}

// Accepts just the listed spellings, so "yes" or "tRUE" fails; out is left alone on failure.
bool ParseBool(std::string_view s, bool& out) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) {
      out = true;
      return true;
    }
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) {
      out = false;
      return true;
    }
  }
  return false;
}

}  // namespace

// Each round of the loop reads one number with its unit and adds it in nanoseconds, so "1m30s" is
// 60000000000 + 30000000000. The sign applies to the whole sum, and out is written only on
// success.
bool ParseDuration(std::string_view s, std::chrono::nanoseconds& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    out = std::chrono::nanoseconds(0);
    return true;
  }
  if (s.empty()) return false;
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t total = 0;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!(s[0] == '.' || digit(s[0]))) return false;
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && digit(s[i]); ++i) {
      // Tested before the multiplication, so that whole * 10 + 9 still fits within 2^63.
      if (whole > (kLimit - 9) / 10) return false;  // overflow
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      // j goes on counting dropped digits so that they are removed from s too; scale grows only
      // with digits kept in frac, which keeps the two in step.
      for (; j < s.size() && digit(s[j]); ++j) {
        if (overflow || frac > (kLimit - 9) / 10) {
          overflow = true;  // digits beyond precision are dropped
          continue;
        }
        frac = frac * 10 + static_cast<uint64_t>(s[j] - '0');
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // At least one side of the point needs a digit: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return false;
    // The unit runs up to the next digit or point and is compared as a whole, so "m" and "ms"
    // cannot be confused and "1h-30m" fails on the unit "h-".
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !digit(s[k])) ++k;
    if (k == 0) return false;  // missing unit
    const std::string_view unit = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t mult = 0;
    if (unit == "ns") {
      mult = 1;
    } else if (unit == "us" || unit == "µs" || unit == "μs") {
      mult = 1000;
    } else if (unit == "ms") {
      mult = 1000000;
    } else if (unit == "s") {
      mult = 1000000000;
    } else if (unit == "m") {
      mult = 60ULL * 1000000000;
    } else if (unit == "h") {
      mult = 3600ULL * 1000000000;
    } else {
      return false;
    }
    // Dividing the limit keeps the product below from overflowing: 2562047h passes, 2562048h does
    // not.
    if (whole > kLimit / mult) return false;
    uint64_t v = whole * mult;
    if (frac > 0) {
      // For "1.5h" frac is 5 and scale 10, which adds half of 3600000000000. The cast drops parts
      // of a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(mult) / scale));
      if (v > kLimit) return false;
    }
    total += v;
    if (total > kLimit) return false;
  }
  // 2^63 itself fits only as a negative value.
  if (!neg && total > kLimit - 1) return false;
  out =
      std::chrono::nanoseconds(neg ? static_cast<int64_t>(0 - total) : static_cast<int64_t>(total));
  return true;
}

// One defined flag; kind selects which of s, i, b, f and d holds the value. Callers keep pointers
// to these members, so a Flag must stay at its address, which the unique_ptr in flags_ ensures.
struct FlagSet::Flag {
  std::string name;
  std::string help;
  Kind kind = Kind::kString;
  std::string s;
  int64_t i = 0;
  bool b = false;
  double f = 0;
  std::chrono::milliseconds d{0};
  std::string def_text;  // default as shown in the usage
  // True when the default is empty, zero or false; Usage then leaves the default out.
  bool zero_default = true;
  bool set = false;

  // Set parses text into the value; returns "" or the reason.
  std::string Set(const std::string& text) {
    switch (kind) {
      case Kind::kString:
        s = text;
        return "";
      case Kind::kInt:
        return ParseInt(text, i);
      case Kind::kBool:
        return ParseBool(text, b) ? "" : "parse error";
      case Kind::kFloat:
        return ParseFloat(text, f);
      case Kind::kDuration: {
        std::chrono::nanoseconds ns;
        if (!ParseDuration(text, ns)) return "parse error";
        // Truncates toward zero to whole milliseconds: "1500us" is stored as 1 ms and "999us" as
        // 0.
        d = std::chrono::duration_cast<std::chrono::milliseconds>(ns);
        return "";
      }
    }
    return "parse error";
  }

  std::string_view TypeName() const {
    switch (kind) {
      case Kind::kString:
        return "string";
      case Kind::kInt:
        return "int";
      case Kind::kBool:
        return "";
      case Kind::kFloat:
        return "float";
      case Kind::kDuration:
        return "duration";
    }
    return "value";
  }
};

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}
// Defined here because destroying the unique_ptr members needs the complete Flag type, which the
// header only declares.
FlagSet::~FlagSet() = default;

FlagSet::Flag& FlagSet::Define(const std::string& name, const std::string& help) {
  // ParseArgs could not match such names: it refuses a further dash after the prefix and cuts the
  // name at '='.
  if (name.empty() || name[0] == '-' || name.find('=') != std::string::npos) {
    throw std::invalid_argument("flag name " + Quote(name) + " is not valid");
  }
  auto [it, inserted] = flags_.try_emplace(name, std::make_unique<Flag>());
  if (!inserted) throw std::invalid_argument(program_ + " flag redefined: " + name);
  it->second->name = name;
  it->second->help = help;
  return *it->second;
}

std::string* FlagSet::String(const std::string& name, std::string def, const std::string& help) {
  Flag& f = Define(name, help);
  f.kind = Kind::kString;
  f.def_text = Quote(def);
  f.zero_default = def.empty();
  // Moved last, since the lines above still read def.
  f.s = std::move(def);
  return &f.s;
}

int64_t* FlagSet::Int(const std::string& name, int64_t def, const std::string& help) {
  Flag& f = Define(name, help);
  f.kind = Kind::kInt;
  f.i = def;
  f.def_text = std::to_string(def);
  f.zero_default = def == 0;
  return &f.i;
}

bool* FlagSet::Bool(const std::string& name, bool def, const std::string& help) {
  Flag& f = Define(name, help);
  f.kind = Kind::kBool;
  f.b = def;
  f.def_text = def ? "true" : "false";
  f.zero_default = !def;
  return &f.b;
}

double* FlagSet::Float(const std::string& name, double def, const std::string& help) {
  Flag& f = Define(name, help);
  f.kind = Kind::kFloat;
  f.f = def;
  f.def_text = metrics::FormatValue(def);  // shortest digits, like the usual %g
  f.zero_default = def == 0;
  return &f.f;
}

std::chrono::milliseconds* FlagSet::Duration(const std::string& name, std::chrono::milliseconds def,
                                             const std::string& help) {
  Flag& f = Define(name, help);
  f.kind = Kind::kDuration;
  f.d = def;
  f.def_text = log::FormatDuration(def);
  f.zero_default = def.count() == 0;
  return &f.d;
}

FlagSet::ParseResult FlagSet::Parse(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return ParseArgs(args);
}

// Consumes arguments from left to right, with k at the next unread one. A failure stops at once:
// flags read before it keep their new values and args_ stays empty. Values and set marks from an
// earlier call are not reset.
FlagSet::ParseResult FlagSet::ParseArgs(const std::vector<std::string>& args) {
  error_.clear();
  args_.clear();
  size_t k = 0;
  while (k < args.size()) {
    const std::string& a = args[k];
    // A lone "-" counts as positional.
    if (a.size() < 2 || a[0] != '-') break;  // first positional argument
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags and is dropped
        ++k;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + a);
    ++k;
    bool has_value = false;
    std::string value;
    // Splits at the first '=', so "-a=b=c" gives a the value "b=c", and "-a=" gives an explicit
    // empty value.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    // Help is checked only after the lookup fails, so a program may define its own h or help flag.
    if (it == flags_.end()) {
      if (name == "h" || name == "help") {
        Print(Usage());
        return ParseResult::kHelp;
      }
      return Fail("flag provided but not defined: -" + name);
    }
    Flag& f = *it->second;
    if (f.kind == Kind::kBool) {
      // A bool never takes the next argument: "-v false" is -v then "false".
      if (!has_value) value = "true";
      if (auto err = f.Set(value); !err.empty()) {
        return Fail("invalid boolean value " + Quote(value) + " for -" + name + ": " + err);
      }
    } else {
      if (!has_value && k < args.size()) {
        // The next argument is taken even if it begins with a dash, which lets "-n -1" pass a
        // negative number.
        value = args[k++];
        has_value = true;
      }
      if (!has_value) return Fail("flag needs an argument: -" + name);
      if (auto err = f.Set(value); !err.empty()) {
        return Fail("invalid value " + Quote(value) + " for flag -" + name + ": " + err);
      }
    }
    f.set = true;
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(k), args.end());
  return ParseResult::kOk;
}

FlagSet::ParseResult FlagSet::Fail(std::string message) {
  error_ = std::move(message);
  Print(error_ + "\n" + Usage());
  return ParseResult::kError;
}

void FlagSet::Print(std::string_view text) const {
  if (sink_ != nullptr) {
    sink_->append(text);
    return;
  }
  while (!text.empty()) {
    const ssize_t n = ::write(2, text.data(), text.size());
    // A signal interrupted the write, so the same bytes are tried again. Other failures drop the
    // remaining text, and a partial write continues after the bytes already written.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    // A back-quoted word in the help names the value; the quotes go.
    std::string help = f->help;
    std::string type(f->TypeName());
    if (auto a = help.find('`'); a != std::string::npos) {
      // With "path of the `file`" the type becomes "file" and the help "path of the file". A
      // single back quote without a partner stays in the text.
      if (auto b = help.find('`', a + 1); b != std::string::npos) {
        type = help.substr(a + 1, b - a - 1);
        help = help.substr(0, a) + type + help.substr(b + 1);
      }
    }
    // "  -v" is 4 characters long and keeps its help on the same line; a type name makes the line
    // longer and moves the help down.
    if (!type.empty()) line += " " + type;
    // One-letter bool flags fit on one line, the rest put help on the next.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : help) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    if (!f->zero_default) line += " (default " + f->def_text + ")";
    out += line + "\n";
  }
  return out;
}

bool FlagSet::IsSet(const std::string& name) const {
  auto it = flags_.find(name);
  // An unknown name gives false, the same as a flag that was not given.
  return it != flags_.end() && it->second->set;
}

// Callers must test whether a value is present, not the value itself: the 0 for help also means
// exit.
std::optional<int> ExitCode(FlagSet::ParseResult r) {
  switch (r) {
    case FlagSet::ParseResult::kHelp:
      return 0;
    case FlagSet::ParseResult::kError:
      return 2;
    case FlagSet::ParseResult::kOk:
      break;
  }
  return std::nullopt;
}

}  // namespace platform::flags
