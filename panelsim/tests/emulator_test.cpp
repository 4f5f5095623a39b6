// The emulated display's state: decoding, colours, the write log, reset,
// settings, change notifications and the JSON forms of its records.

#include "panelsim/src/emulator/emulator.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "panelsim/src/api/codec.hpp"
#include "platform/cp866.hpp"
#include "platform/json.hpp"

namespace emu = panelsim::emulator;
using namespace std::chrono_literals;

namespace {

// Encode text the way the display service writes it: CP866, two characters
// per register, the first in the high byte.
std::vector<uint16_t> Encode(std::string_view utf8) {
  auto bytes = platform::cp866::Utf8ToCP866(utf8).value();
  std::vector<uint16_t> out;
  for (size_t i = 0; i < bytes.size(); i += 2) {
    // The uint8_t step stops bytes from 0x80 up being sign-extended where char is signed, which
    // would spoil the high half of the register.
    uint16_t hi = uint8_t(bytes[i]);
    // An odd length is padded with a zero low byte, which DecodeLine skips: "ABC" becomes 0x4142,
    // 0x4300.
    uint16_t lo = i + 1 < bytes.size() ? uint8_t(bytes[i + 1]) : 0;
    out.push_back(uint16_t(hi << 8 | lo));
  }
  return out;
}

// Polls every 10 ms for about five seconds, with one last check at the end. Needed because change
// callbacks run on the notifier thread, some time after the write has returned.
bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

TEST(DecodeLine, FollowsTheRegisterRules) {
  struct Case {
    std::vector<uint16_t> regs;
    std::string text;
  };
  // Zero bytes are dropped wherever they stand, so {0, 0x4100, 0, 0x0042} closes up to "AB"
  // instead of showing gaps. The one-register cases show that a span shorter than a full line is
  // accepted.
  const Case cases[] = {
      {{0x4142, 0x4300, 0, 0, 0, 0, 0}, "ABC"},
      {{0x0041, 0, 0, 0, 0, 0, 0}, "A"},  // a zero high byte is skipped
      {{0x8FE0}, "Пр"},
      {{0, 0x4100, 0, 0x0042}, "AB"},  // holes vanish
      {{0, 0, 0, 0, 0, 0, 0}, ""},
      {Encode("Склад №3 ░▒▓"), "Склад №3 ░▒▓"},
      {{0xFFFF}, "\u00A0\u00A0"},  // the top code is the no-break space
  };
  for (const auto& tc : cases) EXPECT_EQ(emu::DecodeLine(tc.regs), tc.text);
}

TEST(Emulator, StateShowsTextColoursAndBrightness) {
  emu::Emulator e({502, 0, 0});
  auto s0 = e.GetState();
  EXPECT_EQ(s0.text_top, "");
  EXPECT_EQ(s0.color_top.name, "---");
  EXPECT_EQ(s0.brightness, 0);

  e.WriteRegisters(emu::kTextTop, Encode("ABC"), "127.0.10.1:5000");
  // 13 characters take all seven registers, 7 to 13, with a zero in the last low byte. The bottom
  // line's 14 characters fill 14 to 20 exactly, so a line that ran into its neighbour would show
  // in the checks below.
  e.WriteRegisters(emu::kTextMiddle, Encode("Привет, мир!!"), "127.0.10.1:5000");
  e.WriteRegisters(emu::kTextBottom, Encode("Ряд 7 ячейка 4"), "127.0.10.1:5000");
  e.WriteRegister(emu::kColorTop, 6, "c");
  // 9 lies outside 1..7: the value is kept as written and only its name becomes "UNKNOWN". The
  // bottom colour is never written, so it still reads 0 and shows "---".
  e.WriteRegister(emu::kColorMiddle, 9, "c");
  e.WriteRegister(emu::kBrightness, 5, "c");
  auto s = e.GetState();
  EXPECT_EQ(s.text_top, "ABC");
  EXPECT_EQ(s.text_middle, "Привет, мир!!");
  EXPECT_EQ(s.text_bottom, "Ряд 7 ячейка 4");
  EXPECT_EQ(s.color_top.value, 6);
  EXPECT_EQ(s.color_top.name, "LIGHT_BLUE");
  EXPECT_EQ(s.color_middle.name, "UNKNOWN");
  EXPECT_EQ(s.color_bottom.name, "---");
  EXPECT_EQ(s.brightness, 5);

  auto j = panelsim::api::ToJson(s);
  // Comparing the dumped text rather than the parsed values also pins the order of the keys.
  EXPECT_EQ(
      platform::json::Dump(j),
      R"({"text_top":"ABC","text_middle":"Привет, мир!!","text_bottom":"Ряд 7 ячейка 4",)"
      R"("color_top":{"value":6,"name":"LIGHT_BLUE"},"color_middle":{"value":9,"name":"UNKNOWN"},)"
      R"("color_bottom":{"value":0,"name":"---"},"brightness":5})");
}

TEST(Emulator, AnyAddressStoresAndRangesWrap) {
  emu::Emulator e({});
  const std::vector<uint16_t> v = {1, 2, 3};
  // Three values from 65534 on land in 65534, 65535 and, after the wrap, 0.
  e.WriteRegisters(65534, v, "c");
  EXPECT_EQ(e.ReadRegister(65534), 1);
  EXPECT_EQ(e.ReadRegister(65535), 2);
  EXPECT_EQ(e.ReadRegister(0), 3);
  std::vector<uint16_t> out(4);
  e.ReadRegisters(65533, out);
  // The read starts one register earlier, at the unwritten 65533, hence the leading 0 before 1, 2,
  // 3.
  EXPECT_EQ(out, (std::vector<uint16_t>{0, 1, 2, 3}));
  // The wrapped value is real display data: register 0 holds 0x0003, whose zero high byte is
  // skipped and whose low byte comes out as the character 3.
  EXPECT_EQ(e.GetState().text_top, "\x03");
}

// With a limit of 200, the 250 writes push out the entries for registers 0 to 49, leaving 249 at
// the front and 50 at the back.
TEST(Emulator, LogKeepsTheLast200NewestFirst) {
  emu::Emulator e({});
  for (int i = 0; i < 250; ++i)
    e.WriteRegister(uint16_t(i), uint16_t(i), "127.1.2.4:" + std::to_string(i));
  auto log = e.GetLog();
  ASSERT_EQ(log.size(), 200u);
  EXPECT_EQ(log.front().reg, 249);
  EXPECT_EQ(log.front().ip, "127.1.2.4:249");
  EXPECT_EQ(log.back().reg, 50);
  for (size_t i = 1; i < log.size(); ++i) EXPECT_EQ(log[i - 1].reg, log[i].reg + 1);
}

TEST(Emulator, LogNamesTheAction) {
  struct Case {
    uint16_t addr;
    std::string_view action;
  };
  // Takes the first and last register of each seven-register line, then the addresses just past
  // the known ranges: 21 follows the bottom line and 60103 follows the last colour, so both are
  // plain "register".
  const Case cases[] = {{0, "text_top"},         {6, "text_top"},         {7, "text_middle"},
                        {13, "text_middle"},     {14, "text_bottom"},     {20, "text_bottom"},
                        {21, "register"},        {60000, "brightness"},   {60100, "color_top"},
                        {60101, "color_middle"}, {60102, "color_bottom"}, {60103, "register"},
                        {61000, "register"},     {65535, "register"}};
  emu::Emulator e({});
  for (const auto& tc : cases) {
    e.WriteRegister(tc.addr, 1, "c");
    // The newest entry comes first, so front() is the write just made. After the loop it is the
    // one for 65535, which the JSON checks below rely on.
    EXPECT_EQ(e.GetLog().front().action, tc.action) << tc.addr;
  }
  auto j = panelsim::api::ToJson(e.GetLog().front());
  EXPECT_EQ(j["register"], 65535);
  EXPECT_EQ(j["action"], "register");
  EXPECT_EQ(j["ip"], "c");
  std::string keys;
  // Joining the keys in iteration order checks both that no member is extra and that they come in
  // this order.
  for (auto& [k, v] : j.items()) keys += k + ",";
  EXPECT_EQ(keys, "time,register,value,action,ip,");
}

TEST(Emulator, ResetClearsTheViewButKeepsLogAndSettings) {
  emu::Emulator e({502, 100, 0.5});
  e.WriteRegisters(0, Encode("ABC"), "c");
  e.WriteRegister(emu::kBrightness, 3, "c");
  e.Reset();
  auto s = e.GetState();
  EXPECT_EQ(s.text_top, "");
  EXPECT_EQ(s.brightness, 0);
  EXPECT_EQ(e.ReadRegister(0), 0);
  // Two registers for "ABC" and one for the brightness; Reset itself adds no entry.
  EXPECT_EQ(e.GetLog().size(), 3u);
  EXPECT_EQ(e.GetSettings().delay_ms, 100);
  EXPECT_EQ(e.GetSettings().error_rate, 0.5);
}

TEST(Emulator, EveryChangeCallsBackOnceOutsideTheLock) {
  emu::Emulator e({502, 0, 0});
  std::atomic<int> calls{0};
  std::string seen;
  e.SetOnChange([&] {
    // seen is a plain string written on the notifier thread. The atomic increment after it is what
    // lets the test read it once it has observed the final count.
    seen = e.GetState().text_top;  // the lock is not held here
    ++calls;
  });
  e.WriteRegisters(0, Encode("ABCDE"), "c");  // three registers
  e.WriteRegister(emu::kColorTop, 2, "c");
  e.Reset();
  e.UpdateSettings(503, 1, 0.1);
  // Three text registers, one colour, one Reset and one UpdateSettings make six: each register of
  // a block counts, and the last two count once each.
  EXPECT_TRUE(WaitFor([&] { return calls == 6; }));
  // Gives a surplus callback time to arrive, so the next check proves exactly six rather than at
  // least six.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls, 6);
  // The sixth callback follows the settings change, which came after Reset, so it sees the cleared
  // text.
  EXPECT_EQ(seen, "");
  e.SetOnChange(nullptr);
  e.WriteRegister(0, 1, "c");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls, 6);
  auto st = e.GetSettings();
  EXPECT_EQ(st.modbus_port, 503);
  EXPECT_EQ(st.delay_ms, 1);
  EXPECT_EQ(st.error_rate, 0.1);
}

TEST(Emulator, ChangesNobodyWantsAreNotAnnounced) {
  emu::Emulator e({});
  std::atomic<int> calls{0};
  std::atomic<bool> listening{false};
  // The second function is asked when the change happens, not when it would be announced. The
  // first two registers are therefore dropped for good: once listening turns true, the count
  // reaches 2, not 4.
  e.SetOnChange([&] { ++calls; }, [&] { return listening.load(); });
  e.WriteRegisters(0, Encode("ABCD"), "c");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls, 0);
  listening = true;
  e.WriteRegisters(0, Encode("ABCD"), "c");
  EXPECT_TRUE(WaitFor([&] { return calls == 2; }));
}

TEST(Codec, SettingsDecodeLikeTheApiExpects) {
  struct Case {
    std::string body;
    bool ok;
    emu::Settings want;
  };
  // Missing keys, null values and a null body give zeros, key case does not matter and unknown
  // keys are ignored. Numbers are not limited here: a rate of 5 and a delay of -5 come through
  // unchanged. A fraction or a string for an integer, a number too big for 64 bits, another JSON
  // type, cut-off JSON and an empty body are refused.
  const Case cases[] = {
      {R"({"error_rate": 5})", true, {0, 0, 5}},
      {R"({"modbus_port": 0, "delay_ms": 100})", true, {0, 100, 0}},
      {R"({"Modbus_Port": 1502, "DELAY_MS": -5, "error_rate": 0.25})", true, {1502, -5, 0.25}},
      {R"({"delay_ms": null, "other": [1]})", true, {0, 0, 0}},
      {R"(null)", true, {0, 0, 0}},
      {R"({})", true, {0, 0, 0}},
      {R"({"delay_ms": 1.5})", false, {}},
      {R"({"delay_ms": "100"})", false, {}},
      {R"({"error_rate": "x"})", false, {}},
      {R"({"modbus_port": 99999999999999999999})", false, {}},
      {R"([1, 2])", false, {}},
      {R"("text")", false, {}},
      {R"({"delay_ms": )", false, {}},
      {"", false, {}},
  };
  for (const auto& tc : cases) {
    auto got = panelsim::api::DecodeSettings(tc.body);
    EXPECT_EQ(got.has_value(), tc.ok) << tc.body;
    // A refused body has no fields to compare, and a wrong verdict was already reported by the
    // check above.
    if (!got || !tc.ok) continue;
    EXPECT_EQ(got->modbus_port, tc.want.modbus_port) << tc.body;
    EXPECT_EQ(got->delay_ms, tc.want.delay_ms) << tc.body;
    EXPECT_EQ(got->error_rate, tc.want.error_rate) << tc.body;
  }
}

}  // namespace
