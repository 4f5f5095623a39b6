/*
 * Checks how paneld turns outside input into values it can work with: request bodies, bulk import
 * text and the configuration. State bodies pass two stages, decoding, which refuses wrong JSON or
 * types, and validation, which lists the fields with bad values. Import tests pass a callback in
 * place of the real store, and its answer decides between added and skipped. Config tests call
 * Parse, FinishDisplays and ComputeDurations in that order before building a registry, since they
 * check the finished values. The exact message texts are part of what is tested.
 */
#include <gtest/gtest.h>

#include "paneld/src/api/import.hpp"
#include "paneld/src/api/validate.hpp"
#include "paneld/src/config/config.hpp"
#include "paneld/src/config/registry.hpp"
#include "platform/json.hpp"

namespace paneld::api {
namespace {

// A body that does not decode fails the test here, yet an empty list is returned so that the
// missing value is not dereferenced. An empty result therefore means "valid" only while this
// expectation holds.
std::vector<FieldError> validate(const std::string& body) {
  auto s = DecodePutState(body);
  EXPECT_TRUE(s) << body;
  return s ? ValidatePutState(*s) : std::vector<FieldError>{};
}

TEST(Validate, TextLengthCountsCharacters) {
  auto errs = validate(R"({"on":true,"text_top":"123456789"})");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].field, "text_top");
  EXPECT_EQ(errs[0].message, "max 8 characters, got 9");
  EXPECT_EQ(errs[0].example, "max 8 символов");
  // The limit is in characters, not bytes: "Привет!!" is 8 characters but 14 bytes in UTF-8, so a
  // byte count would refuse it. The middle line takes more, here 13 characters.
  EXPECT_TRUE(
      validate(R"({"on":true,"text_top":"Привет!!","text_middle":"Склад номер 1"})").empty());
}

// One call reports all three bad fields instead of stopping at the first, and the later checks
// rely on the position of each error.
TEST(Validate, ErrorsComeInTableOrder) {
  auto errs = validate(R"({"color":"orange","brightness":11,"auto_clear_seconds":4000})");
  ASSERT_EQ(errs.size(), 3u);
  EXPECT_EQ(errs[0].field, "color");
  EXPECT_EQ(errs[0].message, "unknown color \"orange\"");
  EXPECT_EQ(errs[0].example,
            "valid: RED, GREEN, YELLOW, BLUE, PURPLE, LIGHT_BLUE, WHITE (or integer 1-7)");
  EXPECT_EQ(errs[1].message, "must be 1-10, got 11");
  EXPECT_EQ(errs[2].message, "must be 0-3600, got 4000");
}

TEST(Validate, TextTheDisplayCannotShowIsRefusedNamingTheLine) {
  // Three characters are well within the middle line's length, so the only thing left to refuse is
  // the euro sign.
  auto errs = validate(R"({"on":true,"text_middle":"5 €"})");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].field, "text_middle");
  EXPECT_EQ(errs[0].message, "line text_middle: character \"€\" cannot be shown");
}

// These fail in decoding, before any range check: empty text, an array, wrong member types and a
// cut-off object.
TEST(Validate, BadBodies) {
  for (const char* body : {"", "[]", R"({"on":"yes"})", R"({"brightness":"5"})", "{"})
    EXPECT_FALSE(DecodePutState(body)) << body;
}

TEST(Import, NumbersRecordsAndSkipsTheHeader) {
  std::vector<std::pair<std::string, int64_t>> added;
  auto res = ImportDisplays(
      "\xEF\xBB\xBFip,port\n127.0.0.1,502\n\n127.0.0.2\n# comment\nnot-an-ip,5\n127.0.0.3, 70000\n"
      "127.0.0.1,1502\nip,port\n",
      [&](const std::string& ip, int64_t port) {
        // Returning false for a known address, whatever its port, is what puts it in the skipped
        // list.
        for (const auto& a : added)
          if (a.first == ip) return false;
        added.emplace_back(ip, port);
        return true;
      });
  EXPECT_EQ(res.added, (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
  EXPECT_EQ(res.skipped, (std::vector<std::string>{"127.0.0.1"}));
  // Line numbers count records: the header is 1, while the blank line and the comment have none,
  // so 'not-an-ip' is 4 although it stands on the sixth line of text. Only a header in first place
  // is skipped; the repeated one is record 7 and is read as an address.
  EXPECT_EQ(res.errors,
            (std::vector<std::string>{"line 4: invalid IP 'not-an-ip'",
                                      "line 5: invalid port '70000'", "line 7: invalid IP 'ip'"}));
  // The record without a port got the default, 502.
  EXPECT_EQ(added[1].second, 502);
}

TEST(Import, ParseErrorsCountAsRecordsAndRowsAreCapped) {
  auto res =
      ImportDisplays("a\"b,1\n127.0.0.9\n", [](const std::string&, int64_t) { return true; });
  ASSERT_EQ(res.errors.size(), 1u);
  EXPECT_TRUE(res.errors[0].starts_with("line 1: parse error on line 1, column 2: bare \""))
      << res.errors[0];
  EXPECT_EQ(res.added, (std::vector<std::string>{"127.0.0.9"}));

  std::string many;
  // Dividing by 250 keeps the addresses distinct and the last part within 1-250. Both rows past
  // the cap give an error of their own, the first being row 1001.
  for (size_t i = 0; i < kImportMaxRows + 2; ++i)
    many += "127.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "\n";
  auto capped = ImportDisplays(many, [](const std::string&, int64_t) { return true; });
  EXPECT_EQ(capped.added.size(), kImportMaxRows);
  ASSERT_EQ(capped.errors.size(), 2u);
  EXPECT_EQ(capped.errors[0], "line 1001: too many displays in one import (max 1000)");
}

TEST(Config, DefaultsPortsDuplicatesAndBadIntervals) {
  auto c = config::Parse(R"({"displays":[{"display_ip":"127.0.0.1"},{"display_ip":"127.0.0.2",
      "display_port":1502},{"display_ip":"127.0.0.1","display_port":2502}],
      "displays_ping_interval":0,"reconcile_interval":-5,"apply_timeout":3})");
  ASSERT_TRUE(c) << c.error().Message();
  config::FinishDisplays(c->displays);
  c->ComputeDurations();
  EXPECT_EQ(c->displays[0].port, 502);
  EXPECT_EQ(c->ping_interval, std::chrono::seconds(2));
  EXPECT_EQ(c->reconcile_interval, std::chrono::seconds(5));
  EXPECT_EQ(c->apply_timeout, std::chrono::seconds(3));
  config::DisplayRegistry reg(c->displays);
  auto list = reg.List();
  ASSERT_EQ(list.size(), 2u);
  // The repeated address keeps its first place in the list but takes the last port, 2502.
  EXPECT_EQ(list[0].port, 2502);
  // Refused although the port differs from the stored 1502: the address alone identifies a
  // display.
  EXPECT_FALSE(reg.Add("127.0.0.2", 502));
  EXPECT_TRUE(reg.Remove("127.0.0.2"));
  EXPECT_FALSE(reg.Has("127.0.0.2"));
}

TEST(Config, IntervalsBeyondADayAreCutToADayAndAddressesHaveOneSpelling) {
  auto c = config::Parse(R"({"displays":[{"display_ip":"::ffff:127.0.0.1"},
      {"display_ip":"127.0.0.1","display_port":1502}],
      "displays_ping_interval":10000000000,"reconcile_interval":9223372036854775807,
      "apply_timeout":86401,"displays_ping_timeout":86400})");
  ASSERT_TRUE(c) << c.error().Message();
  config::FinishDisplays(c->displays);
  c->ComputeDurations();
  const auto day = std::chrono::hours(24);
  EXPECT_EQ(c->ping_interval, day);
  EXPECT_EQ(c->reconcile_interval, day);
  EXPECT_EQ(c->apply_timeout, day);
  EXPECT_EQ(c->ping_timeout, day);
  EXPECT_EQ(c->ping_interval_sec, 86400);
  EXPECT_EQ(c->displays[0].ip, "127.0.0.1");
  config::DisplayRegistry reg(c->displays);
  ASSERT_EQ(reg.List().size(), 1u);
  EXPECT_EQ(reg.List()[0].port, 1502);
}

}  // namespace
}  // namespace paneld::api
