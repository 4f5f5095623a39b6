#pragma once
// The emulated relay board: the on/off state of its outputs, the settings it
// runs with and the log of the switch requests it carried out.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.hpp"

namespace switchsim::emulator {

struct Settings {
  int64_t num_outputs = 0;
  std::string auth_user;
  std::string auth_pass;
  int64_t delay_ms = 0;   // 0 or negative: no delay
  double error_rate = 0;  // probability 0..1 that a switch request fails

  bool operator==(const Settings&) const = default;
};

inline constexpr int64_t kMaxOutputs = 64;
inline constexpr std::string_view kDefaultUser = "admin";
inline constexpr std::string_view kDefaultPass = "gravo";

// ClampSettings applies the limits and defaults that settings posted by a
// client are subject to (the command line is taken as given).
Settings ClampSettings(Settings s);

struct RequestLogEntry {
  std::chrono::system_clock::time_point time;
  int64_t output = 0;
  bool on = false;
  std::string ip;  // "host:port" of the requester
};

// FormatTime writes local time as RFC 3339 with fractional seconds (trailing
// zeros dropped) and the zone offset ("Z" for UTC).
std::string FormatTime(std::chrono::system_clock::time_point t);

using Outputs = std::map<int64_t, bool>;

// Emulator owns the board's state behind one readers-writer lock. The change
// hook runs after the lock is released, on the thread that made the change.
class Emulator {
 public:
  static constexpr size_t kMaxLog = 200;

  // The initial settings are used unchanged; outputs 0 .. num_outputs-1 start off.
  explicit Emulator(Settings initial);

  // SetOutput carries out one switch request: waits delay_ms without holding
  // the lock (ctx cuts the wait short), then fails at random with error_rate
  // or when the index does not exist. On success the output is set, the
  // request is logged and the change hook runs.
  bool SetOutput(const platform::Context& ctx, int64_t index, bool on, std::string_view addr);

  // The two halves of SetOutput for callers that wait on a timer instead of
  // a thread: SwitchDelay is the wait delay_ms asks for (zero when none);
  // CarryOut is everything after the wait (random failure, index check,
  // the change, the log entry and the change hook).
  std::chrono::milliseconds SwitchDelay() const;
  bool CarryOut(int64_t index, bool on, std::string_view addr);

  Outputs GetState() const;
  // Reset switches every output off (nothing is logged).
  void Reset();
  Settings GetSettings() const;
  // UpdateSettings stores the settings; a new output count keeps the states
  // of the outputs that remain and adds new ones switched off.
  void UpdateSettings(const Settings& s);
  // GetLog returns the log newest first.
  std::vector<RequestLogEntry> GetLog() const;
  // CheckAuth compares both credentials in constant time.
  bool CheckAuth(std::string_view user, std::string_view pass) const;
  void SetOnChange(std::function<void()> fn);

  // Snapshot reads outputs and settings under one lock, so a broadcast never
  // pairs outputs with settings of another moment.
  struct Snapshot {
    Outputs outputs;
    Settings settings;
  };
  Snapshot GetSnapshot() const;

 private:
  void Changed();

  mutable std::shared_mutex mu_;
  std::vector<bool> outputs_;  // index i is output i; size is num_outputs (or 0)
  Settings settings_;
  std::deque<RequestLogEntry> log_;  // oldest first
  std::function<void()> on_change_;
  std::mt19937_64 rng_;  // drawn under the write lock
};

}  // namespace switchsim::emulator
