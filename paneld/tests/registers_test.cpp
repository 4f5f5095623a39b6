/*
 * Checks which registers are written and read for text, colour, brightness and a whole display
 * state, down to exact addresses, values and order. An in-memory connection stands in for the
 * display: it logs each write, keeps the last value per register and can answer reads slowly or
 * with a time-out. The tests pass it to the display functions and then compare its log or read
 * counter with literal values. Later tests cover register walks, which must end at the address
 * limit, a time-out or a deadline, and the order in which an encoded state is applied.
 */
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "paneld/src/display/registers.hpp"
#include "paneld/src/worker/apply.hpp"

namespace paneld::display {
namespace {

// RecordingConn keeps what was written, in order, and answers reads from a
// table; a read of `timeout_from` and above fails like a silent display.
class RecordingConn : public Conn {
 public:
  std::vector<std::pair<uint16_t, uint16_t>> writes;
  std::map<uint16_t, uint16_t> regs;
  int reads = 0;
  std::optional<uint16_t> timeout_from;
  std::chrono::milliseconds slow{0};  // every read takes this long

  platform::Expected<void> WriteRegister(uint16_t addr, uint16_t value) override {
    writes.emplace_back(addr, value);
    regs[addr] = value;
    return {};
  }
  platform::Expected<uint16_t> ReadRegister(uint16_t addr) override {
    // Counted before the time-out check, so a read that fails is included in the total.
    ++reads;
    if (slow.count() > 0) std::this_thread::sleep_for(slow);  // a display slow to answer
    if (timeout_from && addr >= *timeout_from)
      return platform::Fail("read: timed out after 2s", platform::ErrorKind::kDeadline);
    // A register nobody set reads as 0, because operator[] inserts a zero value for a missing key.
    return regs[addr];
  }
};

TEST(Registers, TextIsTwoCharactersPerRegisterOneRequestEach) {
  RecordingConn c;
  ASSERT_TRUE(ShowText(c, "ABC", kTopLine));
  // The first character goes in the high byte: 'A' 0x41 and 'B' 0x42 give 0x4142. The odd "C" is
  // padded with a zero low byte.
  EXPECT_EQ(c.writes, (std::vector<std::pair<uint16_t, uint16_t>>{{0, 0x4142}, {1, 0x4300}}));
  c.writes.clear();
  ASSERT_TRUE(ShowText(c, "Пр", kMiddleLine));
  // Pairs are counted in characters, not UTF-8 bytes: these two letters take four bytes in the
  // source but one byte each in code page 866, so they fill one register.
  EXPECT_EQ(c.writes, (std::vector<std::pair<uint16_t, uint16_t>>{{7, 0x8FE0}}));
  c.writes.clear();
  ASSERT_TRUE(ShowText(c, "", kBottomLine));
  // Empty text writes nothing, so it does not erase what the line showed before.
  EXPECT_TRUE(c.writes.empty());
}

TEST(Registers, TextOutsideTheCodePageFailsAtItsPiece) {
  RecordingConn c;
  auto r = ShowText(c, "AB€C", kTopLine);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("encode pair \"€C\": ")) << r.error().Message();
  EXPECT_EQ(c.writes.size(), 1u);  // "AB" is already on the display
}

TEST(Registers, DecodeReadsBackWhatWasEncoded) {
  // Zero bytes, whether padding or whole registers, do not appear in the decoded text.
  EXPECT_EQ(DecodeLine({0x4142, 0x4300, 0, 0}), "ABC");
  auto regs = EncodeLine("Склад 7");
  ASSERT_TRUE(regs);
  EXPECT_EQ(DecodeLine(*regs), "Склад 7");
}

TEST(Registers, Colors) {
  struct Case {
    std::string text;
    Color parsed;
    bool valid;
  };
  // Parsing and validity are separate answers: "42" parses to 42 yet is invalid, while "orange"
  // falls back to 7 and is invalid. Empty text gives the same 7 but counts as valid.
  for (const auto& c : std::vector<Case>{{"light_blue", 6, true},
                                         {"", 7, true},
                                         {"0", 7, false},
                                         {"42", 42, false},
                                         {"3", 3, true},
                                         {"Red", 1, true},
                                         {"orange", 7, false},
                                         {"-2", 7, false}}) {
    EXPECT_EQ(ParseColor(c.text), c.parsed) << c.text;
    EXPECT_EQ(ValidColor(c.text), c.valid) << c.text;
  }
}

TEST(Registers, BrightnessOutsideRangeIsWrittenAsTen) {
  // Values are not clamped to the nearest bound: 0 and -3 become 10, just as 11 does.
  for (int64_t level : {0, 11, -3}) {
    RecordingConn c;
    ASSERT_TRUE(SetBrightness(c, level));
    EXPECT_EQ(c.writes, (std::vector<std::pair<uint16_t, uint16_t>>{{kBrightness, 10}}));
  }
}

TEST(Registers, ReadRegistersEndsAtTheTopAndAtTheFirstTimeout) {
  RecordingConn c;
  c.regs[65535] = 0xEA60;
  // 65535 is the largest uint16_t, so a 16-bit counter tested with <= would wrap to 0 and never
  // finish.
  auto all = ReadRegisters(c, 65530, 65535);
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all.back().hex, "0xEA60");

  RecordingConn silent;
  silent.timeout_from = 10;
  auto regs = ReadRegisters(silent, 0, 199);
  ASSERT_EQ(regs.size(), 200u);
  EXPECT_EQ(silent.reads, 11);  // 0..9 answered, 10 timed out, the rest never asked
  EXPECT_TRUE(regs[9].error.empty());
  EXPECT_EQ(regs[10].error, "read: timed out after 2s");
  EXPECT_EQ(regs[199].error, "read: timed out after 2s");
  EXPECT_EQ(regs[199].hex, "");
}

TEST(Registers, AWalkOverASlowDisplayEndsAtItsDeadline) {
  RecordingConn slow;
  slow.slow = std::chrono::milliseconds(20);
  auto regs = ReadRegisters(slow, 0, 199,
                            std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
  ASSERT_EQ(regs.size(), 200u);
  // At 20 ms or more per read, about five reads fit into 100 ms; 50 leaves a wide margin.
  EXPECT_LT(slow.reads, 50) << "each read answers in time, only the deadline ends the walk";
  EXPECT_TRUE(regs[0].error.empty());
  EXPECT_EQ(regs[199].error, "register walk: deadline exceeded");
  EXPECT_TRUE(regs[199].timed_out);
}

TEST(Registers, AWalkWithNoAnswerAtAllIsAFailure) {
  RecordingConn silent;
  silent.timeout_from = 0;
  auto r = AllFailed(ReadRegisters(silent, 61000, 61060));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "read: timed out after 2s");
  EXPECT_TRUE(r.error().Is(platform::ErrorKind::kDeadline));
  RecordingConn some;
  some.timeout_from = 61001;
  // One answer, here from 61000, is enough for the walk to count as a success, and so is an empty
  // walk.
  EXPECT_TRUE(AllFailed(ReadRegisters(some, 61000, 61060)));
  EXPECT_TRUE(AllFailed({}));
}

TEST(ApplyState, WritesClearColourTextBrightnessInOrder) {
  DesiredState s;
  s.on = true;
  s.text_top = "AB";
  s.text_bottom = "C";
  s.color = "green";
  s.color_bottom = "RED";
  auto e = worker::EncodeState(s);
  ASSERT_TRUE(e);
  RecordingConn c;
  ASSERT_TRUE(worker::ApplyState(c, *e));
  std::vector<std::pair<uint16_t, uint16_t>> want;
  for (uint16_t r = 0; r <= 20; ++r) want.emplace_back(r, 0);
  // Each colour precedes the text of its own line. The middle line has no text and gets no write
  // beyond the clear.
  want.insert(want.end(),
              {{kColorTop, 2}, {0, 0x4142}, {kColorBottom, 1}, {14, 0x4300}, {kBrightness, 10}});
  EXPECT_EQ(c.writes, want);

  // Off: only the clear.
  s.on = false;
  RecordingConn off;
  ASSERT_TRUE(worker::ApplyState(off, *worker::EncodeState(s)));
  EXPECT_EQ(off.writes.size(), 21u);
}

}  // namespace
}  // namespace paneld::display
