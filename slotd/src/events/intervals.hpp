#pragma once
// Periods of the background loops. A ticker needs a positive period: a zero
// or negative setting falls back to the default, with a warning naming the
// setting.

#include <chrono>
#include <string_view>

namespace slotd::events {

inline constexpr std::chrono::milliseconds kDefaultPollInterval{250};
inline constexpr std::chrono::seconds kDefaultMonitorInterval{5};

std::chrono::nanoseconds PositiveOr(std::chrono::nanoseconds d, std::chrono::nanoseconds fallback,
                                    std::string_view setting);

}  // namespace slotd::events
