/*
 * Checks the exact text the logging code produces: which values get quotes and escapes, how two
 * handlers lay out a line, and how durations are spelled. The handler tests write into an
 * in-memory Writer and match everything it received at once. Time stamps differ between runs, so
 * those lines are matched by regular expression.
 */
#include <gtest/gtest.h>

#include <regex>

#include "platform/log.hpp"

using namespace platform::log;

namespace {
// Appends instead of replacing, so a stray extra write stays in the data and breaks the
// whole-string match.
struct StringWriter : Writer {
  std::string data;
  platform::Expected<size_t> Write(std::string_view d) override {
    data.append(d);
    return d.size();
  }
};
}  // namespace

TEST(Log, ValueQuoting) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{
           {"plain", "plain"},
           {"", "\"\""},
           {"two words", "\"two words\""},
           {"a=b", "\"a=b\""},
           {"say \"hi\"", "\"say \\\"hi\\\"\""},
           {"line\nbreak", "\"line\\nbreak\""},
           {"0.0.0.0:8010", "0.0.0.0:8010"},
           {"кириллица", "кириллица"},
           {std::string("\x01", 1), "\"\\x01\""},
           {"\xff", "\"\\xff\""},
           // Spaces and invisible characters beyond ASCII are quoted too.
           {"a\u00a0b", "\"a\\u00a0b\""},
           {"em\u2003space", "\"em\\u2003space\""},
           {"zero\u200bwidth", "\"zero\\u200bwidth\""},
           {"ideographic\u3000", "\"ideographic\\u3000\""},
           {"№5 © ✓", "\"№5 © ✓\""},
           {"№5©✓", "№5©✓"},
       }) {
    std::string out;
    AppendValue(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(Log, TextHandlerLineShape) {
  auto w = std::make_shared<StringWriter>();
  TextHandler h(Level::kInfo, {w});
  std::vector<Attr> attrs{{"addr", "0.0.0.0:8010"},
                          {"n", 3},
                          {"ok", true},
                          {"error", platform::Error("dial: refused")}};
  h.Handle(Level::kInfo, "api server starting", attrs);
  // The zone may be Z or an offset, so the match holds in any time zone. The error is quoted for
  // its space; the address has none and stays bare.
  std::regex re(
      R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=INFO msg="api server starting" addr=0\.0\.0\.0:8010 n=3 ok=true error="dial: refused"\n$)");
  EXPECT_TRUE(std::regex_match(w->data, re)) << w->data;
  EXPECT_FALSE(h.Enabled(Level::kDebug));
  EXPECT_TRUE(h.Enabled(Level::kError));
}

TEST(Log, DefaultHandlerShape) {
  auto w = std::make_shared<StringWriter>();
  DefaultHandler h(w);
  std::vector<Attr> attrs{{"path", "/x y"}};
  h.Handle(Level::kError, "failed to open log file, using stdout only", attrs);
  // The message stays unquoted despite its spaces, while the attribute value is still quoted for
  // its own.
  std::regex re(
      R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ERROR failed to open log file, using stdout only path="/x y"\n$)");
  EXPECT_TRUE(std::regex_match(w->data, re)) << w->data;
}

TEST(Log, Durations) {
  using namespace std::chrono_literals;
  EXPECT_EQ(FormatDuration(0s), "0s");
  EXPECT_EQ(FormatDuration(1500ms), "1.5s");
  EXPECT_EQ(FormatDuration(250ms), "250ms");
  EXPECT_EQ(FormatDuration(90s), "1m30s");
  EXPECT_EQ(FormatDuration(-2s), "-2s");
}
