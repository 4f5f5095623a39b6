// Command-line flags: the input is the argument list, one argument per
// line, against a flag set with one flag of every kind; durations are also
// parsed on their own.

#include <chrono>
#include <string>
#include <vector>

#include "fuzz/target.hpp"
#include "platform/flags.hpp"

FUZZ_TARGET(flags) {
  std::chrono::nanoseconds d{};
  (void)platform::flags::ParseDuration(data, d);
  std::vector<std::string> args;
  size_t start = 0;
  while (start <= data.size()) {
    size_t nl = data.find('\n', start);
    if (nl == std::string_view::npos) nl = data.size();
    args.emplace_back(data.substr(start, nl - start));
    start = nl + 1;
  }
  platform::flags::FlagSet fs("fuzz");
  std::string sink;
  fs.SetOutput(&sink);
  fs.String("config", "", "path of the `file`");
  fs.Int("port", 8000, "API port");
  fs.Bool("verbose", false, "log more");
  fs.Float("ratio", 0.5, "a fraction");
  fs.Duration("timeout", std::chrono::seconds(2), "time limit");
  auto r = fs.ParseArgs(args);
  if (r == platform::flags::FlagSet::ParseResult::kError) FUZZ_CHECK(!fs.ErrorMessage().empty());
  FUZZ_CHECK(fs.Args().size() <= args.size());
  (void)platform::flags::ExitCode(r);
}
