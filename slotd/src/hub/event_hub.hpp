#pragma once
// EventHub: GET /ws/events. Relays what the service publishes on its event
// channels to every connected WebSocket client: button events wrapped as
// {"data": <event>, "type": "button_event"}, scenario events and unit health
// changes unchanged. Keeps no history; what clients send is read and
// dropped.
//
// The client set is a platform WsHub: each client has its own bounded send
// queue and a write deadline, so a client that stops reading is dropped and
// never delays the others or the stop.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/ws_hub.hpp"

namespace platform::redis {
class Client;
}

namespace slotd::hub {

inline constexpr const char* kPath = "/ws/events";

class EventHub {
 public:
  explicit EventHub(platform::redis::Client& rdb) : rdb_(rdb) {}
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // Run subscribes to the channels and relays until ctx ends; then it closes
  // every client and returns ctx's error. A lost subscription is opened
  // again.
  platform::Expected<void> Run(const platform::Context& ctx);

  // Handlers: the WebSocket route's callbacks. The route sits on the router
  // itself, outside the route groups (no request metrics, no CORS).
  platform::http::WsHandlers Handlers();

  // Frame turns one channel message into the frame clients get; none for a
  // message that is not relayed.
  static std::optional<std::string> Frame(std::string_view channel, const std::string& payload);

  size_t Clients() const { return clients_.Count(); }

 private:
  platform::redis::Client& rdb_;
  platform::http::WsHub clients_;
};

}  // namespace slotd::hub
