/*
 * Holds the emulated display's registers, settings and write log, and reports changes to a
 * callback. Changes are made under mu_, which also covers the count passed to the notifier thread;
 * that thread calls the callback without mu_, so the callback may read the state back. The locks
 * nest as mu_ then note_mu_, and call_mu_ then note_mu_.
 */
#include "panelsim/src/emulator/emulator.hpp"

#include <algorithm>

#include "platform/cp866.hpp"

namespace panelsim::emulator {

// The tests run in ascending order and each relies on the ones before. The first two lines reach
// up to the start of the next, the third covers just kLineRegisters registers.
std::string_view ActionFor(uint16_t addr) {
  if (addr < kTextMiddle) return "text_top";
  if (addr < kTextBottom) return "text_middle";
  if (addr < kTextBottom + kLineRegisters) return "text_bottom";
  switch (addr) {
    case kBrightness:
      return "brightness";
    case kColorTop:
      return "color_top";
    case kColorMiddle:
      return "color_middle";
    case kColorBottom:
      return "color_bottom";
  }
  return "register";
}

Color ColorFor(uint16_t value) {
  static constexpr std::string_view kNames[] = {"---",  "RED",    "GREEN",      "YELLOW",
                                                "BLUE", "PURPLE", "LIGHT_BLUE", "WHITE"};
  // 3 gives YELLOW; 8 is past the table and gives UNKNOWN, with the number kept.
  if (value < std::size(kNames)) return {value, kNames[value]};
  return {value, "UNKNOWN"};
}

// A register holds up to two characters, high byte first. Zero bytes are left out and do not end
// the line: 0x4142, 0, 0x0043 gives "ABC".
std::string DecodeLine(std::span<const uint16_t> regs) {
  std::string bytes;
  for (uint16_t r : regs) {
    if (r == 0) continue;
    if (r >> 8) bytes.push_back(char(r >> 8));
    if (r & 0xFF) bytes.push_back(char(r & 0xFF));
  }
  if (bytes.empty()) return {};
  // Every byte has a character in this code page, so there is no undecodable
  // case to fall back from.
  return platform::cp866::CP866ToUtf8(bytes);
}

// The thread starts within the initializer list, so the members it uses must be declared before
// notifier_.
Emulator::Emulator(Settings initial)
    : settings_(initial), notifier_([this](std::stop_token st) { NotifierLoop(st); }) {}

Emulator::~Emulator() {
  notifier_.request_stop();
  if (notifier_.joinable()) notifier_.join();
}

// Called with mu_ held exclusively, which also guards wanted_. That function must therefore be
// quick and must not call back into the emulator.
void Emulator::Notify(size_t changes) {
  if (wanted_ && !wanted_()) return;
  std::lock_guard lock(note_mu_);
  if (!on_change_) return;
  pending_ += changes;
  note_cv_.notify_one();
}

void Emulator::NotifierLoop(std::stop_token st) {
  for (;;) {
    size_t n = 0;
    std::shared_ptr<std::function<void()>> fn;
    {
      std::unique_lock lock(note_mu_);
      // A stop request ends the wait too. If changes are still pending it returns true, the loop
      // below makes no call, and the next round returns.
      if (!note_cv_.wait(lock, st, [&] { return pending_ > 0; })) return;
      n = std::exchange(pending_, 0);
      fn = on_change_;
    }
    // One call per change, so a write of 8 registers gives 8 calls, which may all see the final
    // state.
    for (size_t i = 0; i < n && !st.stop_requested(); ++i) {
      std::lock_guard call(call_mu_);
      {
        std::lock_guard lock(note_mu_);
        if (on_change_ != fn) break;  // replaced or removed meanwhile
      }
      (*fn)();
    }
  }
}

void Emulator::WriteRegister(uint16_t addr, uint16_t value, const std::string& client) {
  WriteRegisters(addr, std::span<const uint16_t>(&value, 1), client);
}

void Emulator::WriteRegisters(uint16_t addr, std::span<const uint16_t> values,
                              const std::string& client) {
  if (values.empty()) return;
  auto now = std::chrono::system_clock::now();
  std::unique_lock lock(mu_);
  for (size_t i = 0; i < values.size(); ++i) {
    // Addresses wrap at 16 bits: two values written at 65535 go to 65535 and 0.
    auto a = uint16_t(addr + i);
    regs_[a] = values[i];
    log_.push_back(LogEntry{now, a, values[i], ActionFor(a), client});
  }
  while (log_.size() > kLogLimit) log_.pop_front();
  Notify(values.size());
}

uint16_t Emulator::ReadRegister(uint16_t addr) const {
  std::shared_lock lock(mu_);
  return regs_[addr];
}

void Emulator::ReadRegisters(uint16_t addr, std::span<uint16_t> out) const {
  std::shared_lock lock(mu_);
  for (size_t i = 0; i < out.size(); ++i) out[i] = regs_[uint16_t(addr + i)];
}

DisplayState Emulator::GetState() const {
  std::shared_lock lock(mu_);
  auto line = [&](uint16_t first) {
    return DecodeLine(std::span<const uint16_t>(&regs_[first], kLineRegisters));
  };
  DisplayState s;
  s.text_top = line(kTextTop);
  s.text_middle = line(kTextMiddle);
  s.text_bottom = line(kTextBottom);
  s.color_top = ColorFor(regs_[kColorTop]);
  s.color_middle = ColorFor(regs_[kColorMiddle]);
  s.color_bottom = ColorFor(regs_[kColorBottom]);
  s.brightness = regs_[kBrightness];
  return s;
}

void Emulator::Reset() {
  std::unique_lock lock(mu_);
  // The log and the settings survive a reset, and the reset itself is not logged.
  regs_.fill(0);
  Notify(1);
}

Settings Emulator::GetSettings() const {
  std::shared_lock lock(mu_);
  return settings_;
}

void Emulator::UpdateSettings(int64_t modbus_port, int64_t delay_ms, double error_rate) {
  std::unique_lock lock(mu_);
  settings_ = Settings{modbus_port, delay_ms, error_rate};
  Notify(1);
}

std::vector<LogEntry> Emulator::GetLog() const {
  std::shared_lock lock(mu_);
  // Newest entry first.
  return std::vector<LogEntry>(log_.rbegin(), log_.rend());
}

void Emulator::SetOnChange(std::function<void()> fn, std::function<bool()> wanted) {
  {
    // Both locks are released before the wait on call_mu_ below. The notifier takes note_mu_ while
    // holding call_mu_, and a running callback may need mu_, so keeping either would deadlock. For
    // the same reason a callback must not call SetOnChange itself.
    std::unique_lock lock(mu_);
    std::lock_guard note(note_mu_);
    wanted_ = fn ? std::move(wanted) : nullptr;
    on_change_ = fn ? std::make_shared<std::function<void()>>(std::move(fn)) : nullptr;
    if (!on_change_) pending_ = 0;
  }
  // Wait for a call of the previous callback in flight, so that its owner
  // may go away once this returns.
  std::lock_guard call(call_mu_);
}

}  // namespace panelsim::emulator
