#pragma once
// The relay monitor: pings every configured board each period, keeps the
// boards' status keys and gauges, streams boards that go offline and asks
// the reconciler to look again at the lighthouses of a board that returns.
// One task; its cycles never overlap.

#include <chrono>

#include "platform/context.hpp"
#include "platform/error.hpp"

namespace platform::redis {
class Client;
}

namespace towerd::config {
class Registry;
}
namespace towerd::relay {
class Client;
}

namespace towerd::worker {

// CleanStatusKeys deletes every "relay:*:status" left by an earlier run, so
// that old statuses never produce transitions. Runs before the tasks start.
void CleanStatusKeys(const platform::Context& ctx, platform::redis::Client& rdb);

// MonitorCycle probes every board once and records the outcome.
void MonitorCycle(const platform::Context& ctx, platform::redis::Client& rdb,
                  const config::Registry& reg, relay::Client& relay);

// RunMonitor runs one cycle at once and one per period until ctx ends;
// returns ctx's error.
platform::Expected<void> RunMonitor(const platform::Context& ctx, std::chrono::nanoseconds period,
                                    platform::redis::Client& rdb, const config::Registry& reg,
                                    relay::Client& relay);

}  // namespace towerd::worker
