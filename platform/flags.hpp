#pragma once
// Command-line flags in the single-dash style operators know from the Go
// tools: -port 8080, -port=8080, --port 8080, -verbose, -verbose=false.
// Parsing stops at the first argument that is not a flag (or after "--");
// the rest are kept as positional arguments.
//
// Usage:
//   platform::flags::FlagSet fs("towerd");
//   auto* port = fs.Int("port", 0, "API listen port");
//   if (auto code = platform::flags::ExitCode(fs.Parse(argc, argv))) return *code;

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::flags {

// ParseDuration reads Go duration syntax: a signed sequence of decimal
// numbers with units ns, us (or µs), ms, s, m, h, such as "500ms", "2s",
// "1m30s", "1.5h"; a bare "0" is zero. False on a syntax error or overflow.
bool ParseDuration(std::string_view text, std::chrono::nanoseconds& out);

// FlagSet owns the flag values; the pointers it hands out stay valid for its
// lifetime and hold the default until Parse sets them.
class FlagSet {
 public:
  enum class ParseResult { kOk, kHelp, kError };

  explicit FlagSet(std::string program);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defining the same name twice throws std::invalid_argument. In the help
  // text a word in back quotes names the value in the usage line
  // ("path of the `file`" shows "-config file").
  std::string* String(const std::string& name, std::string def, const std::string& help);
  int64_t* Int(const std::string& name, int64_t def, const std::string& help);
  bool* Bool(const std::string& name, bool def, const std::string& help);
  double* Float(const std::string& name, double def, const std::string& help);
  std::chrono::milliseconds* Duration(const std::string& name, std::chrono::milliseconds def,
                                      const std::string& help);

  // Parse reads argv[1..argc). -h, -help and --help (unless defined as flags)
  // print the usage and return kHelp; an unknown flag or a bad value prints
  // the error and the usage and returns kError.
  ParseResult Parse(int argc, char** argv);
  // ParseArgs is Parse without the program name in front.
  ParseResult ParseArgs(const std::vector<std::string>& args);

  // Usage is "Usage of <program>:\n" followed by one entry per flag in name
  // order.
  std::string Usage() const;
  // The error of the last failed Parse ("flag provided but not defined: -x").
  const std::string& ErrorMessage() const { return error_; }
  const std::vector<std::string>& Args() const { return args_; }
  // IsSet reports whether the flag was given on the command line.
  bool IsSet(const std::string& name) const;

  // SetOutput sends usage and error text to *sink instead of stderr (tests).
  void SetOutput(std::string* sink) { sink_ = sink; }

 private:
  struct Flag;
  Flag& Define(const std::string& name, const std::string& help);
  ParseResult Fail(std::string message);
  void Print(std::string_view text) const;

  std::string program_;
  std::map<std::string, std::unique_ptr<Flag>> flags_;
  std::vector<std::string> args_;
  std::string error_;
  std::string* sink_ = nullptr;
};

// ExitCode maps a parse result to the status every program exits with:
// nothing for kOk (go on), 0 after the usage was asked for and printed, 2
// after a bad command line was reported.
std::optional<int> ExitCode(FlagSet::ParseResult r);

}  // namespace platform::flags
