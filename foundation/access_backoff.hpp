#pragma once
// FailureBook: failed token attempts per caller address. After kLimit
// failures within kWindow an address is held back: each further attempt
// gets a turn kDelay after the previous one's, so guesses from one address
// run at most one a second however many connections it opens. Attempts
// whose turn lies more than kMaxWait ahead are refused at once rather than
// parked on a thread. Memory is bounded: kLimit times per address, and
// addresses idle for a window are dropped once the book grows.

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace foundation::access {

class FailureBook {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kLimit = 20;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::chrono::seconds kDelay{1};
  static constexpr std::chrono::seconds kMaxWait{5};

  // Admit reserves the attempt's turn: zero when the address is not held
  // back, else how long it must wait first; nullopt when it may not wait
  // (may_wait false, or the queue of turns is longer than kMaxWait).
  std::optional<Clock::duration> Admit(const std::string& addr, Clock::time_point now,
                                       bool may_wait);
  // Fail records a failed attempt.
  void Fail(const std::string& addr, Clock::time_point now);
  // HeldBack: whether the address is held back now.
  bool HeldBack(const std::string& addr, Clock::time_point now);

 private:
  struct Entry {
    std::deque<Clock::time_point> fails;  // the last kLimit, oldest first
    Clock::time_point next_turn{};
  };
  static void Prune(Entry& e, Clock::time_point now);
  void Shrink(Clock::time_point now);

  std::mutex mu_;
  std::unordered_map<std::string, Entry> book_;
};

}  // namespace foundation::access
