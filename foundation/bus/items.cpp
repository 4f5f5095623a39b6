#include "foundation/bus/items.hpp"

#include <algorithm>

namespace foundation::bus {

using Clock = std::chrono::steady_clock;

void ItemOutcomes::Set(size_t i, platform::Expected<void> r) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (i >= outcomes_.size()) return;
    // An item the caller gave up on keeps the time-out it was given.
    if (!outcomes_[i]) {
      outcomes_[i] = std::move(r);
      last_ = Clock::now();
    }
    while (done_ < outcomes_.size() && outcomes_[done_]) ++done_;
    // The caller sleeps until the last item unless it asked for less.
    wake = waiting_ && done_ >= want_;
  }
  if (wake) cv_.notify_all();
}

void ItemOutcomes::FailRest(const platform::Error& err) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    for (auto& o : outcomes_)
      if (!o) o = std::unexpected(err);
    done_ = outcomes_.size();
    last_ = Clock::now();
    wake = waiting_;
  }
  if (wake) cv_.notify_all();
}

void ItemOutcomes::Collect(
    std::chrono::milliseconds limit, std::optional<Clock::time_point> deadline,
    const platform::Error& timeout,
    const std::function<void(size_t i, const platform::Expected<void>& r)>& take,
    size_t wake_every) {
  const size_t n = outcomes_.size();
  size_t next = 0;
  bool gave_up = false;  // an item timed out: wake at any progress from now on
  auto since = Clock::now();
  std::vector<platform::Expected<void>> ready;
  while (next < n) {
    const size_t first = next;
    {
      std::unique_lock lock(mu_);
      while (done_ <= next) {
        const auto due = deadline ? *deadline : std::max(since, last_) + limit;
        want_ = gave_up ? next + 1 : wake_every > 0 ? std::min(n, next + wake_every) : n;
        waiting_ = true;
        cv_.wait_until(lock, due, [&] { return done_ >= want_; });
        waiting_ = false;
        if (done_ > next || Clock::now() < due) continue;
        // Nothing came within the limit: the item waited for times out,
        // and the next one gets a limit of its own from now.
        gave_up = true;
        const size_t end = deadline ? n : next + 1;
        for (; next < end; ++next) {
          outcomes_[next] = std::unexpected(timeout);
          ready.push_back(std::unexpected(timeout));
        }
        since = Clock::now();
        break;
      }
      // Outcomes already in are taken in one go.
      for (; next < done_; ++next) ready.push_back(*outcomes_[next]);
      since = std::max(since, last_);
    }
    for (size_t k = 0; k < ready.size(); ++k) take(first + k, ready[k]);
    ready.clear();
  }
}

}  // namespace foundation::bus
