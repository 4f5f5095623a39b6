#pragma once
// Controller: one emulated pick-to-light gateway with the units behind it.
// Each unit is a Modbus slave with the register map of a unit (state, ID,
// colour, buttons, number, sub-position, hold counter, identity texts,
// device type, high word of the number). The Modbus side reads and writes
// registers; the operator side presses and releases buttons. Owns every
// unit's registers, the settings (response delay, error rate), counters and
// a log of recent writes, all under one mutex.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace slotsim::emulator {

// Register map of one unit.
inline constexpr uint16_t kRegState = 0;
inline constexpr uint16_t kRegID = 1;
inline constexpr uint16_t kRegColor = 2;
inline constexpr uint16_t kRegButtons = 3;
inline constexpr uint16_t kRegNumber = 4;
inline constexpr uint16_t kRegSub = 5;
inline constexpr uint16_t kRegFunHold = 6;
inline constexpr uint16_t kRegTimestamp = 7;  // 10 registers of text
inline constexpr uint16_t kRegUID = 17;       // 6 registers
inline constexpr uint16_t kRegUnused = 23;
inline constexpr uint16_t kRegVersion = 24;  // 3 registers of text
inline constexpr uint16_t kRegDeviceType = 27;
inline constexpr uint16_t kRegNumberHigh = 28;
inline constexpr uint16_t kRegisterCount = 29;

// Modbus exception codes the emulator answers with.
inline constexpr uint8_t kExIllegalFunction = 0x01;
inline constexpr uint8_t kExIllegalDataAddress = 0x02;
inline constexpr uint8_t kExIllegalDataValue = 0x03;
inline constexpr uint8_t kExTargetFailedToRespond = 0x0B;

// The firmware text and manufacturing timestamp every emulated unit reports.
inline constexpr std::string_view kFirmware = "v1.05 ";
inline constexpr std::string_view kTimestamp = "2025-01-15T08:30:00Z";

enum class Button { kLed, kFun, kMinus, kArrows };
// ParseButton: "led", "fun", "minus", "arrows".
std::optional<Button> ParseButton(std::string_view name);
std::string_view ButtonName(Button b);
uint16_t ButtonMask(Button b);

// Device types as register 27 reports them.
std::optional<uint16_t> DeviceTypeCode(std::string_view name);

// ParseUnitIDs reads "1-10", "3,5,9" or a mix ("1-4,8,10-12"); every ID
// must be within 1..247. The result is ascending without repeats.
platform::Expected<std::vector<uint8_t>> ParseUnitIDs(std::string_view spec);

struct Settings {
  int64_t delay_ms = 0;   // every answer waits this long; <= 0: none
  double error_rate = 0;  // probability 0..1 of answering "target failed to respond"
};

// Outcome of one Modbus request: registers (reads), nothing (writes), an
// exception code, or no answer at all (broadcasts).
struct Reply {
  enum class Kind { kRegisters, kWritten, kException, kNoAnswer };
  Kind kind = Kind::kWritten;
  std::vector<uint16_t> registers;
  uint8_t exception = 0;

  static Reply Exception(uint8_t code) { return {Kind::kException, {}, code}; }
  static Reply NoAnswer() { return {Kind::kNoAnswer, {}, 0}; }
};

struct UnitView {
  uint8_t id = 0;
  std::array<uint16_t, kRegisterCount> registers{};  // as a read would see them now
  uint16_t held = 0;                                 // buttons physically down
  uint16_t pending = 0;                              // presses not read yet
};

struct Counters {
  uint64_t reads = 0;
  uint64_t writes = 0;
  uint64_t broadcasts = 0;
  uint64_t exceptions = 0;  // every exception answer, injected errors included
  uint64_t injected = 0;    // answers failed on purpose by the error rate
};

struct WriteLogEntry {
  std::string time;  // RFC 3339 with milliseconds, local time
  uint8_t unit = 0;  // 0: broadcast
  uint16_t address = 0;
  std::vector<uint16_t> values;
  std::string remote;  // the writer's address "ip:port", when known
};

class Controller {
 public:
  Controller(std::vector<uint8_t> unit_ids, std::string device_type, Settings settings = {});

  // Modbus side. Read/Write do not sleep; the server applies Delay().
  Reply ReadHolding(uint8_t unit, uint16_t address, uint16_t count);
  // `remote` (the writer's address) goes into the write log.
  Reply WriteMultiple(uint8_t unit, uint16_t address, std::span<const uint16_t> values,
                      std::string_view remote = {});
  std::chrono::milliseconds Delay() const;

  // Operator side. A press stays in the button register until a read has
  // seen it, even when the button is released before; a write to the button
  // register overwrites pending presses, as on the unit itself.
  platform::Expected<void> Press(uint8_t unit, Button b);
  platform::Expected<void> Release(uint8_t unit, std::optional<Button> b);
  // Click presses and releases at once: the press waits for the next read.
  platform::Expected<void> Click(uint8_t unit, Button b);
  // Hold adds to the fun-button hold counter, as holding the button does.
  platform::Expected<void> Hold(uint8_t unit, int64_t steps);

  std::optional<UnitView> Unit(uint8_t unit) const;
  std::vector<UnitView> Units() const;
  const std::string& DeviceType() const { return device_type_; }
  std::vector<uint8_t> IDs() const;

  Settings GetSettings() const;
  void SetSettings(Settings s);
  Counters GetCounters() const;
  // WriteLog: the most recent writes, newest first.
  std::vector<WriteLogEntry> WriteLog() const;
  // Reset puts every unit back to its power-on registers, clears counters
  // and the log; settings stay.
  void Reset();

 private:
  struct UnitState {
    std::array<uint16_t, kRegisterCount> regs{};
    uint16_t held = 0;
    uint16_t pending = 0;
  };
  UnitState powerOn(uint8_t id) const;
  uint16_t readRegister(const UnitState& u, uint16_t address) const;
  void writeUnit(UnitState& u, uint16_t address, std::span<const uint16_t> values);
  bool injectError();
  void logWrite(uint8_t unit, uint16_t address, std::span<const uint16_t> values,
                std::string_view remote);
  UnitView view(uint8_t id, const UnitState& u) const;

  const std::string device_type_;
  const uint16_t device_type_code_;

  mutable std::mutex mu_;
  std::map<uint8_t, UnitState> units_;
  Settings settings_;
  Counters counters_;
  std::deque<WriteLogEntry> log_;
  std::mt19937_64 rng_;
};

}  // namespace slotsim::emulator
