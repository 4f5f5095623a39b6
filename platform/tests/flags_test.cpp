/*
 * Pins down the command line behaviour of FlagSet: accepted spellings, error texts, usage layout,
 * exit codes and duration syntax. Most parsing cases run from a table against a fresh Fixture,
 * whose flags are read back through the pointers returned when they were defined. Output goes to a
 * string instead of a stream, so a test can compare exactly what a user would see.
 */
#include <gtest/gtest.h>

#include <optional>

#include "platform/flags.hpp"

using platform::flags::ExitCode;
using platform::flags::FlagSet;
using platform::flags::ParseDuration;
using namespace std::chrono_literals;

namespace {

// A flag set shaped like the emulators' and services' command lines.
struct Fixture {
  // Has to stay the first member: the pointers below are initialised by calls on it, and members
  // are initialised in declaration order.
  FlagSet fs{"panelsim"};
  std::string out;
  std::string* host = fs.String("host", "", "API listen host (default: 0.0.0.0)");
  int64_t* port = fs.Int("http-port", 8080, "HTTP UI port");
  bool* verbose = fs.Bool("v", false, "verbose output");
  double* rate = fs.Float("error-rate", 0, "error probability 0-100%");
  // The backquoted word in the help text becomes the argument's name in the usage, which then
  // reads "-wait wait", and the quotes themselves are dropped.
  std::chrono::milliseconds* wait = fs.Duration("wait", 2s, "how long to `wait` for it");
  std::string* user = fs.String("user", "admin", "basic auth user");
  // The set keeps writing to this object's string, so out has to live as long as parsing goes on.
  Fixture() { fs.SetOutput(&out); }
};

}  // namespace

TEST(Flags, ParseTable) {
  using R = FlagSet::ParseResult;
  // The value fields and rest are compared for kOk rows alone; in error and help rows they are
  // fillers.
  struct Case {
    std::vector<std::string> argv;
    R result;
    std::string host;
    int64_t port;
    bool verbose;
    double rate;
    std::chrono::milliseconds wait;
    std::vector<std::string> rest;
    std::string error;
  };
  // Rows worth noting: a boolean takes a value only after "=", so "-v false" sets v and leaves
  // "false" as the first positional argument, which ends flag parsing. Other flags take the next
  // argument even if it starts with a dash, as "-http-port -5" shows. "--" ends the flags and is
  // dropped, while a lone "-" is kept as positional.
  const std::vector<Case> cases = {
      {{}, R::kOk, "", 8080, false, 0, 2s, {}, ""},
      {{"-http-port", "9000"}, R::kOk, "", 9000, false, 0, 2s, {}, ""},
      {{"-http-port=9001"}, R::kOk, "", 9001, false, 0, 2s, {}, ""},
      {{"--http-port", "9002"}, R::kOk, "", 9002, false, 0, 2s, {}, ""},
      {{"--http-port=0x10"}, R::kOk, "", 16, false, 0, 2s, {}, ""},
      {{"-http-port", "-5"}, R::kOk, "", -5, false, 0, 2s, {}, ""},
      {{"-v"}, R::kOk, "", 8080, true, 0, 2s, {}, ""},
      {{"-v=true", "-v=false"}, R::kOk, "", 8080, false, 0, 2s, {}, ""},
      {{"-v", "false"}, R::kOk, "", 8080, true, 0, 2s, {"false"}, ""},
      {{"-host", "127.0.0.1", "-error-rate", "25.5"},
       R::kOk,
       "127.0.0.1",
       8080,
       false,
       25.5,
       2s,
       {},
       ""},
      {{"-host="}, R::kOk, "", 8080, false, 0, 2s, {}, ""},
      {{"-host", "a=b"}, R::kOk, "a=b", 8080, false, 0, 2s, {}, ""},
      {{"-wait", "1m30s"}, R::kOk, "", 8080, false, 0, 90s, {}, ""},
      {{"-wait=500ms"}, R::kOk, "", 8080, false, 0, 500ms, {}, ""},
      {{"-v", "pos1", "-http-port", "1"},
       R::kOk,
       "",
       8080,
       true,
       0,
       2s,
       {"pos1", "-http-port", "1"},
       ""},
      {{"--", "-v"}, R::kOk, "", 8080, false, 0, 2s, {"-v"}, ""},
      {{"-", "x"}, R::kOk, "", 8080, false, 0, 2s, {"-", "x"}, ""},
      {{"-x"}, R::kError, "", 8080, false, 0, 2s, {}, "flag provided but not defined: -x"},
      {{"--nope=1"}, R::kError, "", 8080, false, 0, 2s, {}, "flag provided but not defined: -nope"},
      {{"-http-port", "abc"},
       R::kError,
       "",
       8080,
       false,
       0,
       2s,
       {},
       "invalid value \"abc\" for flag -http-port: parse error"},
      {{"-http-port=99999999999999999999"},
       R::kError,
       "",
       8080,
       false,
       0,
       2s,
       {},
       "invalid value \"99999999999999999999\" for flag -http-port: value out of range"},
      {{"-http-port"}, R::kError, "", 8080, false, 0, 2s, {}, "flag needs an argument: -http-port"},
      {{"-v=maybe"},
       R::kError,
       "",
       8080,
       false,
       0,
       2s,
       {},
       "invalid boolean value \"maybe\" for -v: parse error"},
      {{"-error-rate", "1.5x"},
       R::kError,
       "",
       8080,
       false,
       0,
       2s,
       {},
       "invalid value \"1.5x\" for flag -error-rate: parse error"},
      {{"-wait", "10"},
       R::kError,
       "",
       8080,
       false,
       0,
       2s,
       {},
       "invalid value \"10\" for flag -wait: parse error"},
      {{"---v"}, R::kError, "", 8080, false, 0, 2s, {}, "bad flag syntax: ---v"},
      {{"-=1"}, R::kError, "", 8080, false, 0, 2s, {}, "bad flag syntax: -=1"},
      {{"-h"}, R::kHelp, "", 8080, false, 0, 2s, {}, ""},
      {{"-help"}, R::kHelp, "", 8080, false, 0, 2s, {}, ""},
      {{"--help"}, R::kHelp, "", 8080, false, 0, 2s, {}, ""},
  };
  for (const auto& c : cases) {
    // Built anew for each row, because a parse leaves its values and error in the set.
    Fixture f;
    std::string desc;
    for (const auto& a : c.argv) desc += a + " ";
    EXPECT_EQ(f.fs.ParseArgs(c.argv), c.result) << desc;
    EXPECT_EQ(f.fs.ErrorMessage(), c.error) << desc;
    if (c.result == R::kOk) {
      EXPECT_EQ(*f.host, c.host) << desc;
      EXPECT_EQ(*f.port, c.port) << desc;
      EXPECT_EQ(*f.verbose, c.verbose) << desc;
      EXPECT_EQ(*f.rate, c.rate) << desc;
      EXPECT_EQ(*f.wait, c.wait) << desc;
      EXPECT_EQ(f.fs.Args(), c.rest) << desc;
      EXPECT_EQ(f.out, "") << desc;
    } else if (c.result == R::kError) {
      // An error prints its message, a newline and then the full usage; help prints the usage
      // alone, and success prints nothing.
      EXPECT_EQ(f.out, c.error + "\n" + f.fs.Usage()) << desc;
    } else {
      EXPECT_EQ(f.out, f.fs.Usage()) << desc;
    }
  }
}

TEST(Flags, UsageLayout) {
  Fixture f;
  // Flags appear sorted by name, not in the order of definition. A default is shown unless it is
  // the zero value, so 0, "" and false are left out, and string defaults are quoted. The
  // one-letter boolean has no type name and keeps its help on the same line.
  EXPECT_EQ(f.fs.Usage(),
            "Usage of panelsim:\n"
            "  -error-rate float\n"
            "    \terror probability 0-100%\n"
            "  -host string\n"
            "    \tAPI listen host (default: 0.0.0.0)\n"
            "  -http-port int\n"
            "    \tHTTP UI port (default 8080)\n"
            "  -user string\n"
            "    \tbasic auth user (default \"admin\")\n"
            "  -v\tverbose output\n"
            "  -wait wait\n"
            "    \thow long to wait for it (default 2s)\n");
}

TEST(Flags, IsSetAndParseFromArgv) {
  Fixture f;
  char prog[] = "panelsim", a1[] = "-host", a2[] = "", a3[] = "-v";
  // No null pointer closes this array, so the count of 4 passed to Parse is what bounds it. The
  // first entry is the program name and is not parsed as an argument.
  char* argv[] = {prog, a1, a2, a3};
  ASSERT_EQ(f.fs.Parse(4, argv), FlagSet::ParseResult::kOk);
  EXPECT_TRUE(f.fs.IsSet("host"));  // set, even though to the default value
  EXPECT_TRUE(f.fs.IsSet("v"));
  EXPECT_FALSE(f.fs.IsSet("http-port"));
  EXPECT_FALSE(f.fs.IsSet("unknown"));
}

TEST(Flags, DefinedHelpFlagIsAnOrdinaryFlag) {
  FlagSet fs("x");
  std::string out;
  fs.SetOutput(&out);
  // Defining "h" switches off its built-in meaning, so the parse gives kOk instead of kHelp.
  bool* h = fs.Bool("h", false, "hosts");
  EXPECT_EQ(fs.ParseArgs({"-h"}), FlagSet::ParseResult::kOk);
  EXPECT_TRUE(*h);
  // A name can be defined once per set, even if the second definition has another type.
  EXPECT_THROW(fs.Int("h", 1, "again"), std::invalid_argument);
}

TEST(Flags, ExitCodeOfEveryParseResult) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> want;
  };
  // An empty result tells the program to carry on; help exits with 0, and a bad flag or value with
  // 2.
  for (const auto& c : std::vector<Case>{{{"-port", "1"}, std::nullopt},
                                         {{"-help"}, 0},
                                         {{"--h"}, 0},
                                         {{"-nope"}, 2},
                                         {{"-port", "x"}, 2}}) {
    FlagSet fs("x");
    std::string out;
    fs.SetOutput(&out);
    fs.Int("port", 0, "port");
    EXPECT_EQ(ExitCode(fs.ParseArgs(c.args)), c.want) << c.args[0];
  }
}

TEST(Flags, ParseDuration) {
  struct Case {
    std::string in;
    bool ok;
    std::chrono::nanoseconds want;
  };
  // A bare number needs a unit unless it is zero, and ".s" fails for want of a digit. 2562047h is
  // the largest whole number of hours that fits in signed 64-bit nanoseconds, whose limit is about
  // 2562047.79 hours, so 9999999999h must be refused.
  for (const auto& c : std::vector<Case>{
           {"0", true, 0ns},
           {"500ms", true, 500ms},
           {"2s", true, 2s},
           {"1m30s", true, 90s},
           {"1.5h", true, 90min},
           {"-1.5s", true, -1500ms},
           {"+3us", true, 3us},
           {"3µs", true, 3us},
           {".5s", true, 500ms},
           {"1h2m3s4ms5us6ns", true, 1h + 2min + 3s + 4ms + 5us + 6ns},
           {"2562047h", true, 2562047h},
           {"", false, 0ns},
           {"10", false, 0ns},
           {"s", false, 0ns},
           {".s", false, 0ns},
           {"1d", false, 0ns},
           {"1s 2s", false, 0ns},
           {"9999999999h", false, 0ns},
       }) {
    // Starts at a value no row expects, so the "0" row passes only if the parser really stores its
    // result.
    std::chrono::nanoseconds got{-1};
    EXPECT_EQ(ParseDuration(c.in, got), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.in;
    }
  }
}
