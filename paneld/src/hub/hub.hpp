#pragma once
// Hub: the status WebSocket. Every connected client gets the list of display
// views at once and again after every change Redis announces (a desired
// state stored, an applied state recorded, a display back online). The set
// of sessions, the order of frames and the per-connection write queues,
// write deadlines and pings are the platform hub's and sessions'; a client
// that stops reading is dropped without holding up the others.

#include <memory>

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

 private:
  std::shared_ptr<platform::redis::Client> rdb_;
  display::Manager& mgr_;
  platform::http::WsHub ws_;
};

}  // namespace paneld::hub
