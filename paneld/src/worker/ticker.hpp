#pragma once
// RunTicking calls fn now and then once per interval until ctx ends. Ticks
// that fall due while fn runs collapse into one, which runs at once.

#include "platform/context.hpp"

namespace paneld::worker {

template <typename F>
void RunTicking(const platform::Context& ctx, platform::Duration interval, bool at_once, F fn) {
  auto next = platform::Clock::now() + (at_once ? platform::Duration::zero() : interval);
  while (!ctx.Done()) {
    auto now = platform::Clock::now();
    if (now < next) {
      if (!platform::SleepFor(ctx, next - now)) return;
      next += interval;
    } else {
      next = now + interval;
    }
    fn();
  }
}

}  // namespace paneld::worker
