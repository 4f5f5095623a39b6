#pragma once
// Hub: the status WebSocket. Every connected client gets the list of display
// views at once and again after changes Redis announces (a desired state
// stored, an applied state recorded, a display back online). Announcements
// are merged by the device kit's snapshot hub: one snapshot build at a time,
// and whatever arrives during a build causes exactly one more, so a console
// never falls behind however many displays change. The set of sessions,
// the order of frames and a client that stops reading are the platform
// hub's.

#include <memory>

#include "foundation/device/snapshot_hub.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/ws_hub.hpp"

namespace platform::redis {
class Client;
}

namespace paneld::display {
class Manager;
}

namespace paneld::hub {

class Hub {
 public:
  Hub(std::shared_ptr<platform::redis::Client> rdb, display::Manager& mgr);

  // Handlers for GET /ws/status.
  platform::http::WsHandlers Handlers(platform::http::WsOptions opts = {});

  // Run relays Redis change notifications as snapshots until ctx ends, then
  // closes every client.
  platform::Expected<void> Run(const platform::Context& ctx);

  // Snapshot builds the JSON array sent to clients.
  std::string Snapshot(const platform::Context& ctx);
  size_t Clients() const { return ws_.Count(); }
  uint64_t Builds() const { return snapshots_.Builds(); }

 private:
  std::shared_ptr<platform::redis::Client> rdb_;
  display::Manager& mgr_;
  platform::http::WsHub ws_;
  foundation::device::SnapshotHub snapshots_;
};

}  // namespace paneld::hub
