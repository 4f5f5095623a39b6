/*
 * Keeps a sliding window of failure times per address and hands out spaced turns once the limit is
 * reached. Only Fail creates entries, so an address without failures costs Admit one lookup. One
 * mutex covers the book; Prune and Shrink expect it to be held.
 */
#include "foundation/access_backoff.hpp"

#include <algorithm>

namespace foundation::access {

namespace {
// Beyond this many addresses the idle ones are dropped.
constexpr size_t kShrinkAt = 4096;
}  // namespace

void FailureBook::Prune(Entry& e, Clock::time_point now) {
  while (!e.fails.empty() && now - e.fails.front() >= kWindow) e.fails.pop_front();
}

void FailureBook::Shrink(Clock::time_point now) {
  if (book_.size() < kShrinkAt) return;
  for (auto it = book_.begin(); it != book_.end();) {
    Prune(it->second, now);
    if (it->second.fails.empty() && it->second.next_turn <= now)
      it = book_.erase(it);
    else
      ++it;
  }
}

std::optional<FailureBook::Clock::duration> FailureBook::Admit(const std::string& addr,
                                                               Clock::time_point now,
                                                               bool may_wait) {
  std::lock_guard lock(mu_);
  auto it = book_.find(addr);
  if (it == book_.end()) return Clock::duration::zero();
  Entry& e = it->second;
  Prune(e, now);
  if (e.fails.size() < kLimit) return Clock::duration::zero();
  // With next_turn 2 s ahead, the new turn is 3 s ahead and gets reserved. With 4.5 s ahead it
  // would be 5.5 s, over kMaxWait, and next_turn stays put, so refused attempts do not lengthen
  // the queue.
  Clock::time_point turn = std::max(now, e.next_turn) + kDelay;
  if (!may_wait || turn - now > kMaxWait) return std::nullopt;
  e.next_turn = turn;
  return turn - now;
}

void FailureBook::Fail(const std::string& addr, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Shrink(now);
  Entry& e = book_[addr];
  e.fails.push_back(now);
  while (e.fails.size() > kLimit) e.fails.pop_front();
}

bool FailureBook::HeldBack(const std::string& addr, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = book_.find(addr);
  if (it == book_.end()) return false;
  Prune(it->second, now);
  return it->second.fails.size() >= kLimit;
}

}  // namespace foundation::access
