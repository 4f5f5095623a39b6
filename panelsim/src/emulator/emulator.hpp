#pragma once
// The emulated three-line display: its register table, the decoded view of
// it, the emulator settings (answer delay, injected errors), the log of recent
// register writes and the change notification for the web page.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace panelsim::emulator {

// Register map of the display.
inline constexpr uint16_t kTextTop = 0;
inline constexpr uint16_t kTextMiddle = 7;
inline constexpr uint16_t kTextBottom = 14;
inline constexpr uint16_t kLineRegisters = 7;
inline constexpr uint16_t kBrightness = 60000;
inline constexpr uint16_t kColorTop = 60100;
inline constexpr uint16_t kColorMiddle = 60101;
inline constexpr uint16_t kColorBottom = 60102;
inline constexpr size_t kLogLimit = 200;

struct Settings {
  int64_t modbus_port = 0;  // shown to users; the listener does not move
  int64_t delay_ms = 0;     // 0 or less: answer at once
  double error_rate = 0;    // probability 0..1 of an exception answer
};

struct LogEntry {
  std::chrono::system_clock::time_point time;
  uint16_t reg = 0;
  uint16_t value = 0;
  std::string_view action;  // static text
  std::string ip;           // client "ip:port"
};

struct Color {
  uint16_t value = 0;
  std::string_view name;  // static text
};

struct DisplayState {
  std::string text_top, text_middle, text_bottom;
  Color color_top, color_middle, color_bottom;
  uint16_t brightness = 0;
};

// ActionFor names what a write to addr does, as the log shows it.
std::string_view ActionFor(uint16_t addr);
// ColorFor names a colour register value: the colour for 1..7, "---" for 0,
// "UNKNOWN" otherwise.
Color ColorFor(uint16_t value);
// DecodeLine turns a line's registers into text: zero registers and zero
// bytes are skipped, the rest is Code Page 866, high byte first.
std::string DecodeLine(std::span<const uint16_t> regs);

// Emulator owns the device state behind one reader-writer lock. The change
// callback runs on the emulator's own notifier thread, outside the lock, once
// per change and in order, so a writer never waits for the web page.
class Emulator {
 public:
  explicit Emulator(Settings initial);
  ~Emulator();  // stops the notifier; pending callbacks are dropped
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  void WriteRegister(uint16_t addr, uint16_t value, const std::string& client);
  // WriteRegisters is WriteRegister for consecutive addresses (wrapping past
  // 65535) under one lock: one log entry and one callback per register.
  void WriteRegisters(uint16_t addr, std::span<const uint16_t> values, const std::string& client);
  uint16_t ReadRegister(uint16_t addr) const;
  // ReadRegisters fills out from addr on, wrapping past 65535.
  void ReadRegisters(uint16_t addr, std::span<uint16_t> out) const;

  DisplayState GetState() const;
  // Reset forgets every register; the log and the settings stay.
  void Reset();
  Settings GetSettings() const;
  void UpdateSettings(int64_t modbus_port, int64_t delay_ms, double error_rate);
  // GetLog copies the log, newest first.
  std::vector<LogEntry> GetLog() const;
  // SetOnChange replaces the callback; once it returns the previous one is
  // not running and will not run again. `wanted`, when given, is asked at
  // each change (under the lock, so it must be quick and lock-free): false
  // means nobody is listening and the change is not announced, which spares
  // the notifier thread a wake-up per register on a busy Modbus link.
  void SetOnChange(std::function<void()> fn, std::function<bool()> wanted = nullptr);

 private:
  void Notify(size_t changes);  // caller holds mu_
  void NotifierLoop(std::stop_token st);

  mutable std::shared_mutex mu_;
  std::array<uint16_t, 65536> regs_{};
  Settings settings_;
  std::deque<LogEntry> log_;  // oldest first
  std::shared_ptr<std::function<void()>> on_change_;
  std::function<bool()> wanted_;

  // Notifier: changes not yet announced. Lock order: mu_ before note_mu_;
  // call_mu_ (held while the callback runs) before note_mu_, never with mu_.
  std::mutex call_mu_;
  std::mutex note_mu_;
  std::condition_variable_any note_cv_;
  size_t pending_ = 0;
  std::jthread notifier_;
};

}  // namespace panelsim::emulator
