/*
 * Checks the JSON helpers: Dump's exact output, Parse's results and error messages, key lookup
 * that ignores case, and the escaping of markup. Most cases compare whole strings, so a change in
 * number form, escaping or member order shows up here. Some tests pass text through both Parse and
 * Dump, so a failure there can come from either side.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/json.hpp"

using platform::json::Dump;
using platform::json::EscapeHTMLChars;
using platform::json::FindCI;
using platform::json::Json;
using platform::json::Parse;

// Among the strings, non-ASCII text passes unchanged except U+2028 and U+2029, which are escaped
// like control characters. The string with a zero byte is built with an explicit length, as it
// would otherwise end at that byte.
TEST(Json, DumpScalars) {
  struct Case {
    Json in;
    std::string out;
  };
  // Whole doubles lose their fraction, so 3.0 gives 3. The exponent form is used for 1e21 but not
  // for 1e20, and for 1e-7 but not for 0.000001. JSON has no NaN or infinity, so both become null.
  for (const auto& c : std::vector<Case>{
           {Json(nullptr), "null"},
           {Json(true), "true"},
           {Json(false), "false"},
           {Json(0), "0"},
           {Json(-42), "-42"},
           {Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
           {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
           {Json(3.0), "3"},
           {Json(-3.0), "-3"},
           {Json(0.0), "0"},
           {Json(2.5), "2.5"},
           {Json(0.1), "0.1"},
           {Json(1.0 / 3), "0.3333333333333333"},
           {Json(1e6), "1000000"},
           {Json(1e20), "100000000000000000000"},
           {Json(1e21), "1e+21"},
           {Json(1.5e300), "1.5e+300"},
           {Json(0.000001), "0.000001"},
           {Json(1e-7), "1e-7"},
           {Json(-2.5e-10), "-2.5e-10"},
           {Json(1e-100), "1e-100"},
           {Json(std::nan("")), "null"},
           {Json(std::numeric_limits<double>::infinity()), "null"},
           {Json(""), "\"\""},
           {Json("a<b>&c"), R"("a\u003cb\u003e\u0026c")"},
           {Json("q\"b\\s/"), R"("q\"b\\s/")"},
           {Json("\n\r\t\b\f"), R"("\n\r\t\b\f")"},
           {Json(std::string("\x01\x1f\x00", 3)), R"("\u0001\u001f\u0000")"},
           {Json("Привет, мир ✓ 😀"), "\"Привет, мир ✓ 😀\""},
           {Json("line\u2028sep\u2029"), R"("line\u2028sep\u2029")"},
       }) {
    EXPECT_EQ(Dump(c.in), c.out);
  }
}

TEST(Json, InvalidUtf8IsReplacedNotThrown) {
  struct Case {
    std::string in, out;
  };
  // Each bad byte gets its own replacement, not each bad sequence: the three bytes ed a0 80 give
  // three. Valid text after a bad byte is kept, as the Ж in the last case shows.
  for (const auto& c : std::vector<Case>{
           {"a\xffz", R"("a\ufffdz")"},
           {"\xc3", R"("\ufffd")"},                                // truncated
           {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong '/'
           {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate half
           {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // > U+10FFFF
           {"\x80\xd0\x96", "\"\\ufffd\xd0\x96\""},                // stray byte, then Ж
       }) {
    std::string out;
    EXPECT_NO_THROW(out = Dump(Json(c.in)));
    EXPECT_EQ(out, c.out);
  }
  // Keys are strings too.
  Json obj = Json::object();
  obj["k\xfe"] = 1;
  EXPECT_EQ(Dump(obj), R"({"k\ufffd":1})");
}

TEST(Json, DumpKeepsMemberOrderAndIndents) {
  Json v = Json::object();
  v["zeta"] = 1;
  v["alpha"] = Json::array({1, 2.0, "x"});
  v["mid"] = Json::object();
  v["list"] = Json::array();
  // A list of pairs that each begin with a string becomes an object, not an array of arrays, as
  // the expected text below confirms.
  v["nested"] = {{"b", true}, {"a", nullptr}};
  EXPECT_EQ(Dump(v),
            R"({"zeta":1,"alpha":[1,2,"x"],"mid":{},"list":[],"nested":{"b":true,"a":null}})");
  // Empty arrays and objects stay on one line even when indenting.
  EXPECT_EQ(Dump(v, 2), R"({
  "zeta": 1,
  "alpha": [
    1,
    2,
    "x"
  ],
  "mid": {},
  "list": [],
  "nested": {
    "b": true,
    "a": null
  }
})");
}

TEST(Json, DumpReadsBackToTheSameValue) {
  // 0.1 and 1e-300 must be written with enough digits to read back as the same double. The markup
  // in s leaves as escapes, which Parse has to decode again. The doubles all have a fraction or a
  // negative exponent; a whole one would be printed like an integer and lose its number kind.
  Json v = {{"f", 0.1}, {"g", 1e-300}, {"h", 123456789.125}, {"s", "<ок>&"}, {"n", -7}};
  auto back = Parse(Dump(v));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, v);
}

TEST(Json, ParseErrorsAreShortMessages) {
  struct Case {
    std::string in;
    std::string want;  // prefix of the message
  };
  // Bytes are counted from 1. In {"a":tru} the literal begins at byte 6 and breaks at byte 9, the
  // closing brace.
  for (const auto& c : std::vector<Case>{
           {"", "unexpected end of JSON input"},
           {"{\"a\":", "unexpected end of JSON input"},
           {"[1,2", "unexpected end of JSON input"},
           {"{\"a\":tru}", "syntax error at byte 9: invalid literal"},
           {"{\"a\" 1}", "syntax error at byte 6: "},
           {"[1] x", "syntax error at byte 5: "},
       }) {
    auto r = Parse(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_TRUE(r.error().Message().starts_with(c.want)) << c.in << " -> " << r.error().Message();
    // nlohmann::json starts its exception texts with this tag, and it must not show in the message
    // given to callers.
    EXPECT_EQ(r.error().Message().find("json.exception"), std::string::npos);
  }
}

TEST(Json, ParseKeepsMemberOrderAndNumberKinds) {
  auto r = Parse(R"({"b": 1, "a": 2.5, "c": -3, "d": "\u003c"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Dump(*r), R"({"b":1,"a":2.5,"c":-3,"d":"\u003c"})");
  EXPECT_TRUE((*r)["b"].is_number_integer());
  EXPECT_TRUE((*r)["a"].is_number_float());
}

TEST(Json, FindCI) {
  auto r = Parse(R"({"Api_Port": 1, "api_host": "h", "API_HOST": "H", "x": null})");
  ASSERT_TRUE(r.has_value());
  const Json& obj = *r;
  ASSERT_NE(FindCI(obj, "api_port"), nullptr);
  EXPECT_EQ(*FindCI(obj, "api_port"), 1);
  EXPECT_EQ(*FindCI(obj, "API_PORT"), 1);
  EXPECT_EQ(*FindCI(obj, "API_HOST"), "H");  // exact match wins
  EXPECT_EQ(*FindCI(obj, "api_host"), "h");
  EXPECT_EQ(*FindCI(obj, "Api_Host"), "h");  // first case-insensitive match
  ASSERT_NE(FindCI(obj, "X"), nullptr);
  // A member whose value is null still gives a valid pointer; nullptr means that no key matched.
  // Callers have to tell the two apart.
  EXPECT_TRUE(FindCI(obj, "X")->is_null());
  EXPECT_EQ(FindCI(obj, "api_por"), nullptr);
  // Looking up a key in an array or a number gives nullptr instead of throwing.
  EXPECT_EQ(FindCI(Json::array({1}), "a"), nullptr);
  EXPECT_EQ(FindCI(Json(3), "a"), nullptr);
}

TEST(Json, EscapeHTMLChars) {
  // The input is JSON text that is already serialized, so quotes and braces stay as they are. The
  // escapes decode to the same characters, which leaves the parsed value unchanged.
  EXPECT_EQ(EscapeHTMLChars(R"({"a":"<b>&"})"), R"({"a":"\u003cb\u003e\u0026"})");
  EXPECT_EQ(EscapeHTMLChars("plain"), "plain");
}
