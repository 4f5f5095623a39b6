/*
 * Checks the conversions between a unit's Modbus registers, the state records built from them and
 * the JSON text of those records, with no bus or service running. Codes and names are tested
 * first, since parsing turns codes into names and writing turns names back into codes. Register
 * reads and writes follow, then the JSON forms in both directions. The tests share no state, and
 * expected values are literal registers or text, except where one writer is compared with another.
 */
#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "slotd/src/ptl/colors.hpp"
#include "slotd/src/ptl/constants.hpp"
#include "slotd/src/ptl/records.hpp"
#include "slotd/src/ptl/registers.hpp"

namespace slotd::ptl {
namespace {

// Fields without a parameter, such as sub, the hold counter and the button flags, keep their
// defaults, so a test sets them afterwards when it needs them.
ActualState Rec(int64_t unit, std::string controller, std::string state = "",
                std::string color = "", int64_t number = 0) {
  ActualState s;
  s.unit = unit;
  s.controller = std::move(controller);
  s.state = std::move(state);
  s.color = std::move(color);
  s.number = number;
  return s;
}

TEST(Codes, TablesBothWays) {
  EXPECT_EQ(StateName(0), "Deactivated");
  EXPECT_EQ(StateName(4), "Assign Id");
  EXPECT_EQ(StateName(7), "Unknown");
  EXPECT_EQ(StateCode("Edit Id"), 3);
  // "Unknown" is only the fallback name for an unlisted code, so it has no code to go back to.
  EXPECT_FALSE(StateCode("Unknown"));
  EXPECT_EQ(ColorName(224), "White");
  EXPECT_EQ(ColorName(33), "");
  EXPECT_EQ(ColorName(256), "");
  EXPECT_EQ(ColorCode("Pink"), 160);
  EXPECT_EQ(ColorCode("Off"), 0);
  // An empty name is not refused here: it gives 96, the code of Blue. FindColor below does refuse
  // it.
  EXPECT_EQ(ColorCode(""), 96);
  // Names match without regard to case.
  EXPECT_EQ(ColorCode("green"), 64);
  EXPECT_EQ(ColorCode("WHITE"), 224);
  EXPECT_EQ(ColorCode("oFF"), 0);
  EXPECT_EQ(FindColor("yElLoW"), "Yellow");
  EXPECT_FALSE(FindColor("Purple"));
  EXPECT_FALSE(FindColor(""));
  // The whole name must match; a prefix is not enough.
  EXPECT_FALSE(FindColor("Gree"));
  EXPECT_EQ(DeviceTypeName(1), "0Sub_6Count");
  EXPECT_EQ(DeviceTypeName(5), "");
  EXPECT_EQ(MaxNumber("0Sub_2Count"), 99);
  EXPECT_EQ(MaxNumber("0Sub_3Count"), 999);
  EXPECT_EQ(MaxNumber("0Sub_6Count"), 999999);
  // An unlisted type gets the four-digit limit.
  EXPECT_EQ(MaxNumber("no such type"), 9999);
  EXPECT_FALSE(HasHighWord("2Sub_4Count"));
}

TEST(Colors, ClientNamesAreSpeltAsTheTableOrRefused) {
  constexpr std::string_view kValid =
      "(valid colors: Off, Red, Green, Blue, Yellow, Pink, Cyan, White)";
  struct Case {
    std::string name;
    std::string want;   // the name as kept
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"Green", "Green", ""},
      {"green", "Green", ""},
      {"CYAN", "Cyan", ""},
      {"off", "Off", ""},
      {"", "", ""},  // the default, written as Blue
      {"purple", "", "commands[2].color: invalid color \"purple\" " + std::string(kValid)},
      {" Red", "", "commands[2].color: invalid color \" Red\" " + std::string(kValid)},
  };
  for (const auto& c : cases) {
    std::string name = c.name;
    // The name is corrected in place, so "green" becomes "Green". The list name and index serve
    // only to locate the item in the error text, here commands[2].
    auto r = NormalizeItemColor(name, "commands", 2);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ(name, c.want);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

TEST(ParseState, ReadingsOfOneUnit) {
  // Register 0 is the state, 2 the colour, 3 the button bits, 4 the number, 5 the sub value and 6
  // the hold counter. 0x55 sets bits 0, 2, 4 and 6, one for each button.
  std::vector<uint16_t> regs = {1, 0, 64, 0x55, 1234, 12, 3};
  ActualState s = ParseState("127.0.10.1", 5, regs, "2Sub_4Count");
  EXPECT_EQ(s.unit, 5);
  EXPECT_EQ(s.controller, "127.0.10.1");
  EXPECT_EQ(s.state, "Activated");
  EXPECT_EQ(s.color, "Green");
  EXPECT_TRUE(s.btn_led_pressed && s.btn_fun_pressed && s.btn_min_pressed && s.btn_arrows_pressed);
  EXPECT_EQ(s.number, 1234);
  EXPECT_EQ(s.sub, 12);
  EXPECT_EQ(s.fun_hold_counter, 3);

  // 0x2A sets only bits 1, 3 and 5, which belong to no button, so none may read as pressed. The
  // unlisted colour code 33 gives an empty name, and the JSON then has no color key.
  regs = {7, 0, 33, 0x2A, 0, 0, 0};
  s = ParseState("ip", 1, regs, "2Sub_4Count");
  EXPECT_EQ(s.state, "Unknown");
  EXPECT_EQ(s.color, "");
  EXPECT_FALSE(s.btn_led_pressed || s.btn_fun_pressed || s.btn_min_pressed || s.btn_arrows_pressed);
  EXPECT_EQ(platform::json::Dump(ToJson(s)).find("color"), std::string::npos);

  // Six registers are one too few for a reading. Though the first holds 1, nothing is decoded and
  // only the unit and controller are filled in.
  std::vector<uint16_t> six(6, 1);
  s = ParseState("ip", 2, six, "2Sub_4Count");
  EXPECT_EQ(s, Rec(2, "ip"));

  // Register 28 holds the high word of a six-digit number: 1 * 65536 + 4464 = 70000. A four-digit
  // type ignores it and reads 4464.
  std::vector<uint16_t> all(29, 0);
  all[4] = 4464;
  all[28] = 1;
  EXPECT_EQ(ParseState("ip", 1, all, "0Sub_6Count").number, 70000);
  EXPECT_EQ(ParseState("ip", 1, all, "0Sub_4Count").number, 4464);
}

TEST(StateWrites, CapsAndCodes) {
  struct Case {
    const char* name;
    DesiredState desired;
    std::string type;
    std::vector<RegisterWrite> want;
  };
  // Numbers are capped by type before being split: 123456 is 1 * 65536 + 57920, and 5000000
  // becomes 999999, which is 15 * 65536 + 16959. Only the upper end is capped, so -1 wraps to
  // 65535. Switching off zeroes the high word too, or old digits would stay in register 28.
  const std::vector<Case> cases = {
      {"six digits",
       {true, 123456, 0, "Red"},
       "0Sub_6Count",
       {{0, {1, 0, 32, 0, 57920, 0, 0}}, {28, {1}}}},
      {"six digits capped",
       {true, 5000000, 0, "Red"},
       "0Sub_6Count",
       {{0, {1, 0, 32, 0, 16959, 0, 0}}, {28, {15}}}},
      {"two digits capped", {true, 150, 0, "Blue"}, "0Sub_2Count", {{0, {1, 0, 96, 0, 99, 0, 0}}}},
      {"sub capped", {true, 1, 120, "Cyan"}, "2Sub_4Count", {{0, {1, 0, 192, 0, 1, 99, 0}}}},
      {"lower-case colour", {true, 1, 0, "green"}, "2Sub_4Count", {{0, {1, 0, 64, 0, 1, 0, 0}}}},
      {"no colour", {true, 1, 0, ""}, "2Sub_4Count", {{0, {1, 0, 96, 0, 1, 0, 0}}}},
      {"negative number",
       {true, -1, -2, "White"},
       "2Sub_4Count",
       {{0, {1, 0, 224, 0, 65535, 65534, 0}}}},
      {"unknown type", {true, 12345, 0, "Off"}, "9Sub", {{0, {1, 0, 0, 0, 9999, 0, 0}}}},
      {"off", {false, 55, 5, "Red"}, "2Sub_4Count", {{0, {0, 0, 0, 0, 0, 0, 0}}}},
      {"off six digits",
       {false, 55, 5, "Red"},
       "0Sub_6Count",
       {{0, {0, 0, 0, 0, 0, 0, 0}}, {28, {0}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(StateWrites(c.desired, c.type), c.want) << c.name;
  EXPECT_EQ(ClearWrite(), (RegisterWrite{0, std::vector<uint16_t>(7, 0)}));
}

TEST(Text, BytesLowFirstAndKept) {
  std::vector<uint16_t> regs = {uint16_t('v' | '1' << 8), uint16_t('.' | '0' << 8),
                                uint16_t('5' | ' ' << 8)};
  // The low byte of each register comes first, and the trailing space is kept.
  EXPECT_EQ(DecodeText(regs), "v1.05 ");
  std::vector<uint16_t> zeros(10, 0);
  // Zero bytes are kept as characters: ten registers always give twenty bytes.
  EXPECT_EQ(DecodeText(zeros), std::string(20, '\0'));
  std::vector<uint16_t> uid = {2025, 0, 15, 65535, 1, 10};
  // Registers are joined as plain decimals without padding: 2025, 0, 15, 65535, 1, 10.
  EXPECT_EQ(DecodeUID(uid), "202501565535110");
}

TEST(Records, JsonForms) {
  ActualState s = Rec(3, "c", "Activated", "Red", 7);
  EXPECT_EQ(ToJsonText(s),
            R"({"unit":3,"controller":"c","state":"Activated","color":"Red","number":7,"sub":0,)"
            R"("fun_hold_counter":0,"btn_led_pressed":false,"btn_fun_pressed":false,)"
            R"("btn_min_pressed":false,"btn_arrows_pressed":false})");
  // A zero hold counter is left out of the event, while a zero sub is still written.
  ButtonEvent e{1, "c", "led", "2025-01-01T00:00:00Z", 5, 0, 0};
  EXPECT_EQ(ToJsonText(e), R"({"unit":1,"controller_ip":"c","button_type":"led",)"
                           R"("timestamp":"2025-01-01T00:00:00Z","number":5,"sub":0})");
  e.fun_hold_counter = 2;
  EXPECT_NE(ToJsonText(e).find(R"("fun_hold_counter":2)"), std::string::npos);
  DeviceInfo d{4, "0Sub_2Count", "", "", ""};
  EXPECT_EQ(platform::json::Dump(ToJson(d)), R"({"unit":4,"type":"0Sub_2Count"})");
  // The first 51 characters reach just past the state, showing that number follows directly and
  // the empty color is omitted.
  EXPECT_EQ(ToJsonText(InactiveState("c", 9)).substr(0, 51),
            R"({"unit":9,"controller":"c","state":"Deactivated","n)");
}

TEST(Records, DecodeActualStateIsLenient) {
  ActualState lit = Rec(3, "c", "Activated", "", 7);
  lit.btn_led_pressed = true;
  ActualState s;
  EXPECT_TRUE(DecodeActualState(ToJsonText(lit), s));
  EXPECT_EQ(s.number, 7);
  EXPECT_TRUE(s.btn_led_pressed);

  ActualState partial;
  // A field of the wrong type makes the result false, but the others are still filled in. Keys
  // match without regard to case, so STATE sets the state.
  EXPECT_FALSE(DecodeActualState(R"({"unit":"x","STATE":"Activated","number":4})", partial));
  EXPECT_EQ(partial.unit, 0);
  EXPECT_EQ(partial.state, "Activated");
  EXPECT_EQ(partial.number, 4);

  ActualState none;
  EXPECT_FALSE(DecodeActualState("{not json", none));
  EXPECT_FALSE(DecodeActualState("[1]", none));
  // Text that is not a JSON object leaves the record untouched.
  EXPECT_EQ(none, ActualState{});
}

TEST(Records, ActualStateTextIsTheJSONWritersByteForByte) {
  ActualState pressed = Rec(7, "127.0.0.7", "Activated", "Green", 70000);
  pressed.sub = -3;
  pressed.fun_hold_counter = 2;
  pressed.btn_led_pressed = true;
  pressed.btn_arrows_pressed = true;
  // These cover an omitted colour, negative numbers, set flags, and characters that need escaping
  // or are not ASCII, where two writers could most easily differ.
  const std::vector<ActualState> cases = {
      Rec(1, "127.0.0.1"),
      InactiveState("127.0.0.1", 247),
      pressed,
      Rec(2, "::1", "Unknown", "", -1),
      Rec(3, "127.0.0.1", "Activated", "<b>&\"q\"\\"),  // escaped by the writer
      Rec(4, "127.0.0.1", "Activated", "\u00e9t\u00e9\n"),
  };
  for (const auto& c : cases)
    EXPECT_EQ(ToJsonText(c), platform::json::Dump(ToJson(c))) << platform::json::Dump(ToJson(c));
}

}  // namespace
}  // namespace slotd::ptl
