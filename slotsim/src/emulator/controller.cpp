/*
 * Emulates the register side of a group of Modbus units and the operator who presses their
 * buttons. The Modbus calls validate a request, may fail it at random, and only then touch
 * registers; the operator calls change two button masks per unit that readRegister merges into the
 * button register. A Modbus read that covers that register consumes the pending presses, while the
 * snapshots for watchers leave them alone. Public methods that touch changeable state take the
 * non-recursive mutex themselves, and the private helpers expect it to be held already, so a
 * helper must not call back into a locking method.
 */
#include "slotsim/src/emulator/controller.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "platform/timefmt.hpp"

namespace slotsim::emulator {

namespace {

constexpr size_t kLogLimit = 200;

// The position in this list is the code reported in the device type register, so reordering or
// inserting entries changes what units report.
constexpr std::array<std::string_view, 5> kDeviceTypes = {
    "2Sub_4Count", "0Sub_6Count", "0Sub_4Count", "0Sub_3Count", "0Sub_2Count"};

// Registers 0 to 6 and 28 accept writes. That includes the ID register: a state write over 0 to 6
// replaces its content, yet the unit keeps answering under its key in units_.
bool Writable(uint16_t address) { return address <= kRegFunHold || address == kRegNumberHigh; }

std::optional<int> ParseID(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Requiring the parse to end at the last character refuses "1.5" and "1 ", which from_chars
  // alone would accept as 1.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<Button> ParseButton(std::string_view name) {
  if (name == "led") return Button::kLed;
  if (name == "fun") return Button::kFun;
  if (name == "minus") return Button::kMinus;
  if (name == "arrows") return Button::kArrows;
  return std::nullopt;
}

std::string_view ButtonName(Button b) {
  switch (b) {
    case Button::kLed:
      return "led";
    case Button::kFun:
      return "fun";
    case Button::kMinus:
      return "minus";
    case Button::kArrows:
      return "arrows";
  }
  return "led";
}

// The masks are 1, 4, 16 and 64, so several buttons can be combined in one register value: fun and
// minus together read as 20.
uint16_t ButtonMask(Button b) {
  switch (b) {
    case Button::kLed:
      return 1 << 0;
    case Button::kFun:
      return 1 << 2;
    case Button::kMinus:
      return 1 << 4;
    case Button::kArrows:
      return 1 << 6;
  }
  return 0;
}

std::optional<uint16_t> DeviceTypeCode(std::string_view name) {
  for (size_t i = 0; i < kDeviceTypes.size(); ++i)
    if (kDeviceTypes[i] == name) return static_cast<uint16_t>(i);
  return std::nullopt;
}

// Collects IDs in a set, which sorts them and drops repeats: "9,3,5" gives 3, 5, 9. One bad item
// fails the whole spec.
platform::Expected<std::vector<uint8_t>> ParseUnitIDs(std::string_view spec) {
  std::set<uint8_t> ids;
  size_t pos = 0;
  // The <= gives an empty spec and a trailing comma one last empty item, so both are refused
  // instead of being ignored.
  while (pos <= spec.size()) {
    size_t comma = spec.find(',', pos);
    if (comma == std::string_view::npos) comma = spec.size();
    std::string_view item = spec.substr(pos, comma - pos);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.empty()) return platform::Fail(fmt::format("unit ids {:?}: empty item", spec));
    std::optional<int> lo, hi;
    if (size_t dash = item.find('-'); dash != std::string_view::npos) {
      lo = ParseID(item.substr(0, dash));
      hi = ParseID(item.substr(dash + 1));
    } else {
      lo = hi = ParseID(item);
    }
    if (!lo || !hi) return platform::Fail(fmt::format("unit ids {:?}: bad item {:?}", spec, item));
    // Checked before the loop below so that the narrowing to uint8_t loses nothing. With lo at
    // least 1, hi at most 247 and lo not above hi, both ends are in range.
    if (*lo < 1 || *hi > 247 || *lo > *hi)
      return platform::Fail(
          fmt::format("unit ids {:?}: {:?} is not a range within 1-247", spec, item));
    for (int id = *lo; id <= *hi; ++id) ids.insert(static_cast<uint8_t>(id));
    pos = comma + 1;
  }
  return std::vector<uint8_t>(ids.begin(), ids.end());
}

// The type code is computed from device_type_, which works because that member is declared first;
// powerOn then needs the code. An unknown type name falls back to code 0, so callers must check
// the name beforehand.
Controller::Controller(std::vector<uint8_t> unit_ids, std::string device_type, Settings settings)
    : device_type_(std::move(device_type)),
      device_type_code_(DeviceTypeCode(device_type_).value_or(0)),
      settings_(settings),
      rng_(std::random_device{}()) {
  for (uint8_t id : unit_ids) units_.emplace(id, powerOn(id));
}

// Builds a fresh state with no button held or pending. The constructor and Reset both use it, so a
// reset unit matches a newly started one.
Controller::UnitState Controller::powerOn(uint8_t id) const {
  UnitState u;
  u.regs[kRegID] = id;
  // Two characters share a register, the first in the low byte: "20" becomes 0x3032. The text must
  // fill all 10 registers, which takes exactly 20 characters.
  for (size_t i = 0; i < 10; ++i) {
    const auto lo = static_cast<uint8_t>(kTimestamp[2 * i]);
    const auto hi = static_cast<uint8_t>(kTimestamp[2 * i + 1]);
    u.regs[kRegTimestamp + i] = static_cast<uint16_t>(lo | (hi << 8));
  }
  // A unique ID that reads back the same on every start: the product line,
  // a batch and the unit's own number.
  const std::array<uint16_t, 6> uid = {2025, 1, 15, 8, 30, id};
  for (size_t i = 0; i < uid.size(); ++i) u.regs[kRegUID + i] = uid[i];
  // Same packing for 6 characters; the trailing space in kFirmware fills the last register.
  for (size_t i = 0; i < 3; ++i) {
    const auto lo = static_cast<uint8_t>(kFirmware[2 * i]);
    const auto hi = static_cast<uint8_t>(kFirmware[2 * i + 1]);
    u.regs[kRegVersion + i] = static_cast<uint16_t>(lo | (hi << 8));
  }
  u.regs[kRegDeviceType] = device_type_code_;
  return u;
}

// Merges the last written value with the held and pending masks without clearing anything. Callers
// keep the address below kRegisterCount.
uint16_t Controller::readRegister(const UnitState& u, uint16_t address) const {
  if (address == kRegButtons) return u.regs[kRegButtons] | u.held | u.pending;
  return u.regs[address];
}

// Draws from [0, 1), so a rate of 1 fails every request and a rate of 0 returns before drawing. A
// hit counts both as injected and as an exception, so callers must not count it again.
bool Controller::injectError() {
  if (settings_.error_rate <= 0) return false;
  std::uniform_real_distribution<double> d(0.0, 1.0);
  if (d(rng_) >= settings_.error_rate) return false;
  ++counters_.injected;
  ++counters_.exceptions;
  return true;
}

// Checks run in a fixed order: unit, count, address range, injected error. A malformed request
// therefore gets its own exception whatever the error rate, and a failed read leaves pending
// presses for the next one.
Reply Controller::ReadHolding(uint8_t unit, uint16_t address, uint16_t count) {
  std::lock_guard lock(mu_);
  if (unit == 0) return Reply::NoAnswer();
  auto it = units_.find(unit);
  if (it == units_.end()) {
    ++counters_.exceptions;
    return Reply::Exception(kExTargetFailedToRespond);
  }
  if (count < 1 || count > 125) {
    ++counters_.exceptions;
    return Reply::Exception(kExIllegalDataValue);
  }
  // Widening to size_t keeps a high address from wrapping around. Reading 5 registers from 25 ends
  // at 30, past the 29 in the map, and is refused.
  if (size_t(address) + count > kRegisterCount) {
    ++counters_.exceptions;
    return Reply::Exception(kExIllegalDataAddress);
  }
  if (injectError()) return Reply::Exception(kExTargetFailedToRespond);
  ++counters_.reads;
  UnitState& u = it->second;
  Reply r{Reply::Kind::kRegisters, {}, 0};
  r.registers.reserve(count);
  for (uint16_t a = address; a < address + count; ++a) r.registers.push_back(readRegister(u, a));
  // Pending presses go only after the values were copied, and only if the range holds register 3.
  // A read of 0 to 6 clears them; a read of register 27 does not.
  if (address <= kRegButtons && kRegButtons < address + count) u.pending = 0;
  return r;
}

// The caller has checked the range. Writing the button register drops pending presses but not held
// ones, so a button still down shows again on the next read.
void Controller::writeUnit(UnitState& u, uint16_t address, std::span<const uint16_t> values) {
  for (size_t i = 0; i < values.size(); ++i) {
    const uint16_t a = static_cast<uint16_t>(address + i);
    u.regs[a] = values[i];
    if (a == kRegButtons) u.pending = 0;
  }
}

Reply Controller::WriteMultiple(uint8_t unit, uint16_t address, std::span<const uint16_t> values,
                                std::string_view remote) {
  std::lock_guard lock(mu_);
  const bool broadcast = unit == 0;
  // A refused broadcast gives no answer and is not counted as an exception.
  auto fail = [&](uint8_t code) {
    if (broadcast) return Reply::NoAnswer();
    ++counters_.exceptions;
    return Reply::Exception(code);
  };
  auto it = units_.find(unit);
  if (!broadcast && it == units_.end()) return fail(kExTargetFailedToRespond);
  if (values.empty() || values.size() > 123) return fail(kExIllegalDataValue);
  if (size_t(address) + values.size() > kRegisterCount) return fail(kExIllegalDataAddress);
  // Every address is checked before the first write, so a refused request changes nothing. Three
  // values from address 5 reach read-only register 7, and registers 5 and 6 stay as they were.
  for (size_t i = 0; i < values.size(); ++i)
    if (!Writable(static_cast<uint16_t>(address + i))) return fail(kExIllegalDataAddress);
  // Broadcasts skip error injection, have their own counter and make one log entry under unit 0,
  // however many units they reach. Returning here also keeps the end iterator from being
  // dereferenced below.
  if (broadcast) {
    ++counters_.broadcasts;
    for (auto& [id, u] : units_) writeUnit(u, address, values);
    logWrite(0, address, values, remote);
    return Reply::NoAnswer();
  }
  if (injectError()) return Reply::Exception(kExTargetFailedToRespond);
  ++counters_.writes;
  writeUnit(it->second, address, values);
  logWrite(unit, address, values, remote);
  return Reply{};
}

void Controller::logWrite(uint8_t unit, uint16_t address, std::span<const uint16_t> values,
                          std::string_view remote) {
  log_.push_front({platform::timefmt::NowRFC3339(platform::timefmt::Zone::kLocal,
                                                 platform::timefmt::Fraction::kMillis),
                   unit, address, std::vector<uint16_t>(values.begin(), values.end()),
                   std::string(remote)});
  // One entry is added per call, so removing one from the old end is enough to hold the limit.
  if (log_.size() > kLogLimit) log_.pop_back();
}

std::chrono::milliseconds Controller::Delay() const {
  std::lock_guard lock(mu_);
  return std::chrono::milliseconds(std::max<int64_t>(settings_.delay_ms, 0));
}

// Sets both masks: held keeps the button visible while it is down, pending keeps it visible until
// a read even if Release comes first.
platform::Expected<void> Controller::Press(uint8_t unit, Button b) {
  std::lock_guard lock(mu_);
  auto it = units_.find(unit);
  if (it == units_.end()) return platform::Fail(fmt::format("unit {} not found", unit));
  it->second.held |= ButtonMask(b);
  it->second.pending |= ButtonMask(b);
  return {};
}

platform::Expected<void> Controller::Release(uint8_t unit, std::optional<Button> b) {
  std::lock_guard lock(mu_);
  auto it = units_.find(unit);
  if (it == units_.end()) return platform::Fail(fmt::format("unit {} not found", unit));
  // Without a button, every held bit is cleared. Pending is left alone, so a short press is not
  // lost.
  it->second.held &= b ? static_cast<uint16_t>(~ButtonMask(*b)) : uint16_t{0};
  return {};
}

platform::Expected<void> Controller::Click(uint8_t unit, Button b) {
  std::lock_guard lock(mu_);
  auto it = units_.find(unit);
  if (it == units_.end()) return platform::Fail(fmt::format("unit {} not found", unit));
  // Pending is a bit, not a count: two clicks of one button before a read show as one press.
  it->second.pending |= ButtonMask(b);
  return {};
}

platform::Expected<void> Controller::Hold(uint8_t unit, int64_t steps) {
  std::lock_guard lock(mu_);
  auto it = units_.find(unit);
  if (it == units_.end()) return platform::Fail(fmt::format("unit {} not found", unit));
  // The counter stops at its limits instead of wrapping: 65530 plus 10 steps gives 65535, not 4.
  const int64_t v = std::clamp<int64_t>(it->second.regs[kRegFunHold] + steps, 0, 65535);
  it->second.regs[kRegFunHold] = static_cast<uint16_t>(v);
  return {};
}

UnitView Controller::view(uint8_t id, const UnitState& u) const {
  UnitView v;
  v.id = id;
  for (uint16_t a = 0; a < kRegisterCount; ++a) v.registers[a] = readRegister(u, a);
  v.held = u.held;
  v.pending = u.pending;
  return v;
}

std::optional<UnitView> Controller::Unit(uint8_t unit) const {
  std::lock_guard lock(mu_);
  auto it = units_.find(unit);
  if (it == units_.end()) return std::nullopt;
  return view(it->first, it->second);
}

std::vector<UnitView> Controller::Units() const {
  std::lock_guard lock(mu_);
  std::vector<UnitView> out;
  out.reserve(units_.size());
  for (const auto& [id, u] : units_) out.push_back(view(id, u));
  return out;
}

std::vector<uint8_t> Controller::IDs() const {
  std::lock_guard lock(mu_);
  std::vector<uint8_t> out;
  for (const auto& [id, u] : units_) out.push_back(id);
  return out;
}

Settings Controller::GetSettings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

void Controller::SetSettings(Settings s) {
  std::lock_guard lock(mu_);
  // NaN needs its own case because clamp would pass it through, and both comparisons in
  // injectError are false for NaN, which would fail every request.
  s.error_rate = std::isnan(s.error_rate) ? 0.0 : std::clamp(s.error_rate, 0.0, 1.0);
  settings_ = s;
}

Counters Controller::GetCounters() const {
  std::lock_guard lock(mu_);
  return counters_;
}

std::vector<WriteLogEntry> Controller::WriteLog() const {
  std::lock_guard lock(mu_);
  return {log_.begin(), log_.end()};
}

void Controller::Reset() {
  std::lock_guard lock(mu_);
  // Replacing the whole state also releases held buttons and drops pending presses.
  for (auto& [id, u] : units_) u = powerOn(id);
  counters_ = {};
  log_.clear();
}

}  // namespace slotsim::emulator
