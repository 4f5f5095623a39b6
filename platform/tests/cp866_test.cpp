/*
 * Checks conversion between UTF-8 and CP866 in both directions, using fixed pairs, all 256 byte
 * values and input that cannot be encoded. The strict encoder must name the offending character or
 * byte in its error, while the lossy one puts a question mark in its place. The last test mixes
 * successes and failures on eight threads to show that calls do not disturb each other.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/cp866.hpp"

using platform::cp866::CP866ToUtf8;
using platform::cp866::Utf8ToCP866;
using platform::cp866::Utf8ToCP866Lossy;

TEST(CP866, CyrillicCodes) {
  struct Case {
    std::string utf8;
    std::string cp866;
  };
  for (const auto& c : std::vector<Case>{
           {"А", "\x80"},
           {"П", "\x8F"},
           {"Я", "\x9F"},
           {"а", "\xA0"},
           {"п", "\xAF"},
           {"р", "\xE0"},
           {"я", "\xEF"},
           {"Ё", "\xF0"},
           {"ё", "\xF1"},
           {"Пр", "\x8F\xE0"},
           {"№", "\xFC"},
           {"Склад 7: ячейка", "\x91\xAA\xAB\xA0\xA4 7: \xEF\xE7\xA5\xA9\xAA\xA0"},
       }) {
    auto enc = Utf8ToCP866(c.utf8);
    ASSERT_TRUE(enc.has_value()) << c.utf8 << ": " << enc.error().Message();
    EXPECT_EQ(*enc, c.cp866) << c.utf8;
    EXPECT_EQ(CP866ToUtf8(c.cp866), c.utf8);
  }
}

TEST(CP866, AsciiUnchanged) {
  std::string all;
  // Starts at 0, so the converters must go by the string's length and not stop at a zero byte.
  for (int i = 0; i < 0x80; ++i) all.push_back(static_cast<char>(i));
  auto enc = Utf8ToCP866(all);
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ(*enc, all);
  EXPECT_EQ(CP866ToUtf8(all), all);
  EXPECT_EQ(Utf8ToCP866("").value(), "");
  EXPECT_EQ(CP866ToUtf8(""), "");
}

TEST(CP866, EveryByteDecodesAndRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  const std::string text = CP866ToUtf8(all);
  auto back = Utf8ToCP866(text);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // Equality here also proves the decoding is one to one: two bytes sharing a character could not
  // both come back.
  EXPECT_EQ(*back, all);
  // Box drawing sits between the two halves of the small letters.
  EXPECT_EQ(CP866ToUtf8("\xB0\xB3\xC4\xC5\xC9\xBB\xC8\xBC\xDB"), "░│─┼╔╗╚╝█");
}

TEST(CP866, CharactersWithoutCodeAreErrorsOrQuestionMarks) {
  struct Case {
    std::string in;
    std::string error;
    std::string lossy;
  };
  // Offsets count bytes, not characters: "я" takes two, so the stray byte after it is at offset 2.
  // A character without a code costs one question mark however many bytes it has.
  for (const auto& c : std::vector<Case>{
           {"5€", "character \"€\" (U+20AC) has no code in CP866", "5?"},
           {"Ж😀ж", "character \"😀\" (U+1F600) has no code in CP866", "\x86?\xA6"},
           {"café", "character \"é\" (U+00E9) has no code in CP866", "caf?"},
           {"a\xFFz", "invalid UTF-8 byte 0xff at offset 1", "a?z"},
           {"я\xD0", "invalid UTF-8 byte 0xd0 at offset 2", "\xEF?"},
           // Tag characters, which the C library's converter would drop.
           {"a\xF3\xA0\x81\x85"
            "b",
            "character \"\xF3\xA0\x81\x85\" (U+E0045) has no code in CP866", "a?b"},
           {"\xF3\xA0\x80\x81", "character \"\xF3\xA0\x80\x81\" (U+E0001) has no code in CP866",
            "?"},
       }) {
    auto r = Utf8ToCP866(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_EQ(Utf8ToCP866Lossy(c.in), c.lossy) << c.in;
  }
  // A failure leaves no state behind for the next call on the same thread.
  EXPECT_EQ(Utf8ToCP866("ок").value(), "\xAE\xAA");
}

TEST(CP866, ConcurrentUse) {
  std::vector<std::jthread> ts;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // With i below 2000 the number is unique to each thread and round, so text leaking between
        // threads would show as a mismatch.
        const std::string s = "Привет " + std::to_string(t * 10000 + i) + " ░▒▓";
        auto enc = Utf8ToCP866(i % 3 == 0 ? s + "€" : s);
        if (i % 3 == 0) {
          if (enc.has_value()) ++bad;
          continue;
        }
        if (!enc.has_value() || CP866ToUtf8(*enc) != s) ++bad;
      }
    });
  }
  // Destroying the jthreads joins them, so the count is final when it is read.
  ts.clear();
  EXPECT_EQ(bad.load(), 0);
}
