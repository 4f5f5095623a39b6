/*
 * Simulates a relay board whose switch requests can be slow or fail at random. A request first
 * waits the configured delay without the lock, then CarryOut rolls for failure, checks the index,
 * sets the output and logs it under the write lock. Switching, resetting and new settings each end
 * in Changed, which must be called with the lock released because it takes the lock again.
 */
#include "switchsim/src/emulator/emulator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <mutex>

#include "platform/http.hpp"

namespace switchsim::emulator {

// A count of 0 becomes 1 and 100 becomes 64. delay_ms passes unchanged, as SwitchDelay copes with
// negative and huge values.
Settings ClampSettings(Settings s) {
  if (s.num_outputs <= 0) s.num_outputs = 1;
  if (s.num_outputs > kMaxOutputs) s.num_outputs = kMaxOutputs;
  if (s.auth_user.empty()) s.auth_user = kDefaultUser;
  if (s.auth_pass.empty()) s.auth_pass = kDefaultPass;
  // The negated comparisons also turn NaN into 0.
  if (!(s.error_rate >= 0)) s.error_rate = 0;
  if (s.error_rate > 1) s.error_rate = 1;
  return s;
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  // floor rounds down even before 1970, which keeps the fraction from going negative: -0.5 s
  // becomes second -1 plus 500000000 ns.
  auto secs = floor<seconds>(since);
  int64_t nanos = duration_cast<nanoseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos > 0) {
    // nanos is above zero, so some digit is not 0 and the trimming loop ends: 120000000 gives .12,
    // and 5000 keeps its leading zeros as .000005.
    std::string frac = fmt::format("{:09d}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

// A negative count gives no outputs; cast directly to size_t it would ask for a huge vector.
Emulator::Emulator(Settings initial)
    : outputs_(static_cast<size_t>(std::max<int64_t>(initial.num_outputs, 0)), false),
      settings_(std::move(initial)),
      rng_(std::random_device{}()) {}

// The index is checked against the settings in force after the wait, not those at the time of the
// call.
bool Emulator::SetOutput(const platform::Context& ctx, int64_t index, bool on,
                         std::string_view addr) {
  auto delay = SwitchDelay();
  if (delay.count() > 0 && !platform::SleepFor(ctx, delay)) return false;
  return CarryOut(index, on, addr);
}

std::chrono::milliseconds Emulator::SwitchDelay() const {
  std::shared_lock lock(mu_);
  if (settings_.delay_ms <= 0) return std::chrono::milliseconds(0);
  // Durations are kept in nanoseconds; cap absurd delays so the conversion
  // cannot overflow (the cap is still centuries).
  constexpr int64_t kMaxDelayMs = std::numeric_limits<int64_t>::max() / 1'000'000;
  return std::chrono::milliseconds(std::min(settings_.delay_ms, kMaxDelayMs));
}

bool Emulator::CarryOut(int64_t index, bool on, std::string_view addr) {
  std::unique_lock lock(mu_);
  if (settings_.error_rate > 0) {
    std::uniform_real_distribution<double> dist(0.0, 1.0);
    if (dist(rng_) < settings_.error_rate) return false;
  }
  // The sign is tested before the cast, since a negative index would turn into a huge size_t.
  if (index < 0 || index >= settings_.num_outputs ||
      static_cast<size_t>(index) >= outputs_.size()) {
    return false;
  }
  outputs_[static_cast<size_t>(index)] = on;
  log_.push_back(RequestLogEntry{std::chrono::system_clock::now(), index, on, std::string(addr)});
  while (log_.size() > kMaxLog) log_.pop_front();
  // Changed locks mu_ again and std::shared_mutex is not recursive, so still holding it here could
  // deadlock.
  lock.unlock();
  Changed();
  return true;
}

Outputs Emulator::GetState() const {
  std::shared_lock lock(mu_);
  Outputs out;
  for (size_t i = 0; i < outputs_.size(); ++i) out.emplace(static_cast<int64_t>(i), outputs_[i]);
  return out;
}

void Emulator::Reset() {
  {
    std::unique_lock lock(mu_);
    std::fill(outputs_.begin(), outputs_.end(), false);
  }
  Changed();
}

Settings Emulator::GetSettings() const {
  std::shared_lock lock(mu_);
  return settings_;
}

void Emulator::UpdateSettings(const Settings& s) {
  {
    std::unique_lock lock(mu_);
    // Going from 8 outputs to 4 drops the states of 4 to 7; growing back to 8 adds them switched
    // off.
    if (s.num_outputs != settings_.num_outputs) {
      outputs_.resize(static_cast<size_t>(std::max<int64_t>(s.num_outputs, 0)), false);
    }
    settings_ = s;
  }
  Changed();
}

std::vector<RequestLogEntry> Emulator::GetLog() const {
  std::shared_lock lock(mu_);
  return std::vector<RequestLogEntry>(log_.rbegin(), log_.rend());
}

bool Emulator::CheckAuth(std::string_view user, std::string_view pass) const {
  std::shared_lock lock(mu_);
  // Both comparisons always run, so the time taken does not tell which one
  // failed.
  bool user_ok = platform::http::ConstantTimeEqual(user, settings_.auth_user);
  bool pass_ok = platform::http::ConstantTimeEqual(pass, settings_.auth_pass);
  return user_ok & pass_ok;
}

void Emulator::SetOnChange(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  on_change_ = std::move(fn);
}

Emulator::Snapshot Emulator::GetSnapshot() const {
  std::shared_lock lock(mu_);
  Snapshot snap;
  for (size_t i = 0; i < outputs_.size(); ++i) {
    snap.outputs.emplace(static_cast<int64_t>(i), outputs_[i]);
  }
  snap.settings = settings_;
  return snap;
}

void Emulator::Changed() {
  // The copy lets the hook run without the lock, so it can call GetSnapshot, while SetOnChange may
  // replace on_change_ meanwhile.
  std::function<void()> fn;
  {
    std::shared_lock lock(mu_);
    fn = on_change_;
  }
  if (fn) fn();
}

}  // namespace switchsim::emulator
