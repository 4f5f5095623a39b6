/*
 * Returns a period above zero untouched, however short, and otherwise the fallback, which is not
 * checked itself, so callers must pass a positive one.
 */
#include "slotd/src/events/intervals.hpp"

#include "platform/log.hpp"

namespace slotd::events {

std::chrono::nanoseconds PositiveOr(std::chrono::nanoseconds d, std::chrono::nanoseconds fallback,
                                    std::string_view setting) {
  if (d > std::chrono::nanoseconds::zero()) return d;
  platform::log::Warn("interval not positive, using the default",
                      {{"setting", setting}, {"value", d}, {"default", fallback}});
  return fallback;
}

}  // namespace slotd::events
