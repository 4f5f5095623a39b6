#pragma once
// The reconciler: switches board outputs until every lighthouse's applied
// state has caught up with its desired state. Lighthouses of one board are
// reconciled one after another (the board takes one request at a time
// anyway); different boards are reconciled concurrently, so a dead board
// never holds up a healthy one. Notifications for a lighthouse that is
// already waiting are merged.

#include <chrono>
#include <string>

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

// ReconcileLighthouse brings one lighthouse's applied state up to its
// desired state (one pass; a failure leaves it for the next).
void ReconcileLighthouse(const platform::Context& ctx, platform::redis::Client& rdb,
                         const config::Registry& reg, relay::Client& relay, const std::string& id);

// RunReconciler reacts to "lighthouse:sync" notifications and visits every
// lighthouse each period until ctx ends; returns ctx's error.
platform::Expected<void> RunReconciler(const platform::Context& ctx,
                                       std::chrono::nanoseconds period,
                                       platform::redis::Client& rdb, const config::Registry& reg,
                                       relay::Client& relay);

}  // namespace towerd::worker
