/*
 * Drives the controller directly, without sockets, and checks what a Modbus master and an operator
 * would observe. Each test builds its own controller, so registers, counters and the log start
 * fresh. Within a test the order of calls matters, because a read that covers the button register
 * consumes pending presses and each request moves the counters.
 */
#include "slotsim/src/emulator/controller.hpp"

#include <gtest/gtest.h>

namespace slotsim::emulator {
namespace {

using Kind = Reply::Kind;

// The seven values land in registers 0 to 6 when written at address 0, the longest run of writable
// registers.
std::vector<uint16_t> Seven(uint16_t a, uint16_t b, uint16_t c, uint16_t d, uint16_t e, uint16_t f,
                            uint16_t g) {
  return {a, b, c, d, e, f, g};
}

TEST(ParseUnitIDs, RangesListsAndMixes) {
  struct Case {
    std::string spec;
    std::vector<uint8_t> want;
  };
  for (const auto& c : std::vector<Case>{{"1-3", {1, 2, 3}},
                                         {"5", {5}},
                                         {"9,3,5", {3, 5, 9}},
                                         {"1-2, 7 ,10-11", {1, 2, 7, 10, 11}},
                                         {"3,3,1-3", {1, 2, 3}},
                                         {"247", {247}}}) {
    auto got = ParseUnitIDs(c.spec);
    ASSERT_TRUE(got) << c.spec << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.spec;
  }
  // Covers empty specs and items, IDs outside 1 to 247, a reversed range, a range missing either
  // end, and text that is not wholly a number.
  for (std::string bad : {"", "0", "248", "1-300", "5-3", "a", "1,,2", "1-", "-3", "1.5"})
    EXPECT_FALSE(ParseUnitIDs(bad)) << bad;
}

// The type code is 3 because "0Sub_3Count" is at index 3 of the type list; it has nothing to do
// with the unit also being number 3.
TEST(Controller, PowerOnRegistersCarryIdentity) {
  Controller c({3}, "0Sub_3Count");
  auto r = c.ReadHolding(3, 0, kRegisterCount);
  ASSERT_EQ(r.kind, Kind::kRegisters);
  ASSERT_EQ(r.registers.size(), kRegisterCount);
  EXPECT_EQ(r.registers[kRegState], 0);
  EXPECT_EQ(r.registers[kRegID], 3);
  EXPECT_EQ(r.registers[kRegDeviceType], 3);
  // Text: low byte first.
  EXPECT_EQ(r.registers[kRegVersion], uint16_t('v' | ('1' << 8)));
  EXPECT_EQ(r.registers[kRegTimestamp], uint16_t('2' | ('0' << 8)));
  // The last of the six unique ID registers carries the unit number, which is what tells units
  // apart.
  EXPECT_EQ(r.registers[kRegUID + 5], 3);
  EXPECT_EQ(r.registers[kRegUnused], 0);
}

TEST(Controller, StateWriteIsReadBack) {
  Controller c({1, 2}, "0Sub_6Count");
  // The number is split over two registers: 57920 here and 1 in the high word below make 65536 +
  // 57920 = 123456.
  auto w = c.WriteMultiple(1, 0, Seven(1, 0, 64, 0, 57920, 0, 0));
  EXPECT_EQ(w.kind, Kind::kWritten);
  EXPECT_EQ(c.WriteMultiple(1, kRegNumberHigh, std::vector<uint16_t>{1}).kind, Kind::kWritten);
  auto r = c.ReadHolding(1, 0, kRegisterCount);
  ASSERT_EQ(r.kind, Kind::kRegisters);
  EXPECT_EQ(r.registers[0], 1);
  // The state write put 0 over the ID, yet the unit still answers as 1 because lookup goes by the
  // map key.
  EXPECT_EQ(r.registers[1], 0);
  EXPECT_EQ(r.registers[2], 64);
  EXPECT_EQ(r.registers[4], 57920);
  EXPECT_EQ(r.registers[28], 1);
  // The other unit is untouched.
  EXPECT_EQ(c.ReadHolding(2, 0, 1).registers, std::vector<uint16_t>{0});
  EXPECT_EQ(c.GetCounters().writes, 2u);
  ASSERT_EQ(c.WriteLog().size(), 2u);
  EXPECT_EQ(c.WriteLog().front().address, kRegNumberHigh);  // newest first
}

TEST(Controller, BroadcastReachesEveryUnitAndIsNotAnswered) {
  Controller c({1, 2, 5}, "2Sub_4Count");
  // Lights the units first, so the zeros read back later can only come from the broadcast.
  for (uint8_t u : {1, 2, 5}) c.WriteMultiple(u, 0, Seven(1, 0, 32, 0, 42, 7, 0));
  auto b = c.WriteMultiple(0, 0, std::vector<uint16_t>(7, 0));
  EXPECT_EQ(b.kind, Kind::kNoAnswer);
  for (uint8_t u : {1, 2, 5}) {
    auto r = c.ReadHolding(u, 0, 7);
    EXPECT_EQ(r.registers, std::vector<uint16_t>(7, 0)) << int(u);
  }
  EXPECT_EQ(c.GetCounters().broadcasts, 1u);
  // A broadcast that breaks the rules is dropped silently, like any other.
  EXPECT_EQ(c.WriteMultiple(0, 10, std::vector<uint16_t>{1}).kind, Kind::kNoAnswer);
  EXPECT_EQ(c.ReadHolding(0, 0, 7).kind, Kind::kNoAnswer);
}

TEST(Controller, ExceptionsForMissingUnitsAndBadAddresses) {
  Controller c({1}, "2Sub_4Count");
  struct Case {
    const char* name;
    Reply reply;
    uint8_t code;
  };
  const std::vector<uint16_t> one{1};
  // The calls run while this list is built, so the counters are already final when the loop below
  // starts. The read from 25 ends at 30, one past the 29 registers; the write across 5 to 7 fails
  // on register 7 alone.
  std::vector<Case> cases = {
      {"read from a unit nobody carries", c.ReadHolding(9, 0, 7), kExTargetFailedToRespond},
      {"write to a unit nobody carries", c.WriteMultiple(9, 0, one), kExTargetFailedToRespond},
      {"read past the map", c.ReadHolding(1, 25, 5), kExIllegalDataAddress},
      {"read of no registers", c.ReadHolding(1, 0, 0), kExIllegalDataValue},
      {"write to the identity", c.WriteMultiple(1, kRegVersion, one), kExIllegalDataAddress},
      {"write across read-only registers", c.WriteMultiple(1, 5, std::vector<uint16_t>(3, 0)),
       kExIllegalDataAddress},
      {"write past the map", c.WriteMultiple(1, 29, one), kExIllegalDataAddress},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(k.reply.kind, Kind::kException) << k.name;
    EXPECT_EQ(k.reply.exception, k.code) << k.name;
  }
  // Each refused request counts exactly once, and none of the refused writes reaches the log.
  EXPECT_EQ(c.GetCounters().exceptions, cases.size());
  EXPECT_TRUE(c.WriteLog().empty());
}

TEST(Controller, PressStaysVisibleUntilReadOnce) {
  Controller c({4}, "2Sub_4Count");
  ASSERT_TRUE(c.Press(4, Button::kLed));
  ASSERT_TRUE(c.Release(4, Button::kLed));
  // Released before any poll: the first read still sees it, the next not.
  EXPECT_EQ(c.ReadHolding(4, 0, 7).registers[kRegButtons], 1);
  EXPECT_EQ(c.ReadHolding(4, 0, 7).registers[kRegButtons], 0);

  // Held across reads: visible on every read until released.
  ASSERT_TRUE(c.Press(4, Button::kArrows));
  // Arrows is bit 6, hence 64. The first read clears the pending bit, so the second one proves
  // that the held bit alone keeps it visible.
  EXPECT_EQ(c.ReadHolding(4, 3, 1).registers[0], 64);
  EXPECT_EQ(c.ReadHolding(4, 3, 1).registers[0], 64);
  ASSERT_TRUE(c.Release(4, std::nullopt));
  EXPECT_EQ(c.ReadHolding(4, 3, 1).registers[0], 0);

  // A read that does not cover the button register leaves the press pending.
  ASSERT_TRUE(c.Click(4, Button::kFun));
  ASSERT_TRUE(c.Click(4, Button::kMinus));
  EXPECT_EQ(c.ReadHolding(4, 27, 1).kind, Kind::kRegisters);
  // Both clicks arrive in one read, as 4 + 16 = 20.
  EXPECT_EQ(c.ReadHolding(4, 0, 7).registers[kRegButtons], 4 | 16);

  // A state write overwrites pending presses, as on the unit.
  ASSERT_TRUE(c.Click(4, Button::kLed));
  // The fourth value is the 0 for the button register, and writing that register is what drops the
  // click.
  c.WriteMultiple(4, 0, Seven(1, 0, 32, 0, 1, 0, 0));
  EXPECT_EQ(c.ReadHolding(4, 0, 7).registers[kRegButtons], 0);

  // The state write above left the hold counter at 0, so three steps read as 3.
  ASSERT_TRUE(c.Hold(4, 3));
  EXPECT_EQ(c.ReadHolding(4, kRegFunHold, 1).registers[0], 3);
  EXPECT_FALSE(c.Press(5, Button::kLed));
}

// Rate 1.0 makes the outcome certain, since the random draw is always below 1.
TEST(Controller, ErrorRateFailsRequestsWithGatewayException) {
  Controller c({1}, "2Sub_4Count", Settings{0, 1.0});
  auto r = c.ReadHolding(1, 0, 7);
  EXPECT_EQ(r.kind, Kind::kException);
  EXPECT_EQ(r.exception, kExTargetFailedToRespond);
  EXPECT_EQ(c.WriteMultiple(1, 0, std::vector<uint16_t>{1}).kind, Kind::kException);
  EXPECT_EQ(c.GetCounters().injected, 2u);
  EXPECT_EQ(c.ReadHolding(1, 0, 1).registers.size(), 0u);  // still failing
  c.SetSettings({25, 0.0});
  EXPECT_EQ(c.ReadHolding(1, 0, 7).kind, Kind::kRegisters);
  EXPECT_EQ(c.Delay(), std::chrono::milliseconds(25));
  // Out-of-range settings are tamed in two places: the rate is clamped to 1.0 when stored, while
  // the negative delay becomes 0 when Delay is asked.
  c.SetSettings({-5, 7.0});
  EXPECT_EQ(c.Delay(), std::chrono::milliseconds(0));
  EXPECT_EQ(c.GetSettings().error_rate, 1.0);
}

TEST(Controller, ResetRestoresPowerOnState) {
  Controller c({1}, "2Sub_4Count");
  c.WriteMultiple(1, 0, Seven(1, 0, 32, 0, 1, 0, 0));
  // Leaves a press unread, so that the check on pending shows Reset dropping it. Unit looks at the
  // state without consuming presses.
  c.Click(1, Button::kLed);
  c.Reset();
  auto v = c.Unit(1);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->registers[kRegState], 0);
  EXPECT_EQ(v->registers[kRegID], 1);
  EXPECT_EQ(v->pending, 0);
  EXPECT_EQ(c.GetCounters().writes, 0u);
  EXPECT_TRUE(c.WriteLog().empty());
}

}  // namespace
}  // namespace slotsim::emulator
