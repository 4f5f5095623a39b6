#pragma once
// The web side of the emulated display: the JSON API, the embedded page and
// the WebSocket through which browsers follow every change. Owns the set of
// connected browsers; the emulator is shared with the Modbus server.

#include <cstdint>
#include <memory>
#include <string>

#include "panelsim/src/emulator/emulator.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/json_fwd.hpp"
#include "platform/ws_hub.hpp"

namespace panelsim::api {

class Server {
 public:
  // http_host: the address the web server listens on; empty: every address.
  Server(std::shared_ptr<emulator::Emulator> emu, int64_t http_port, int modbus_port,
         std::string http_host = "");
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Router serves every route; usable without a socket in tests.
  const std::shared_ptr<platform::http::Router>& Router() const { return router_; }

  // Run listens at the HTTP host and port and serves until ctx ends,
  // then shuts down within 5 seconds. Errors read "http server: ..."; a port
  // outside 0..65535 is one.
  platform::Expected<void> Run(const platform::Context& ctx);

  // Broadcast sends the state message to every connected browser; the
  // emulator's change callback. Broadcasts are ordered and take their
  // snapshot in that order, so no browser sees an older state after a newer.
  void Broadcast();
  // HasClients: whether any browser is connected (lock-free).
  bool HasClients() const { return hub_.Count() > 0; }

  // StateJson is the state message; with_http_port adds "http_port" (the API
  // answer has it, the WebSocket frames do not).
  platform::json::Json StateJson(bool with_http_port) const;

 private:
  void Routes();

  std::shared_ptr<emulator::Emulator> emu_;
  int64_t http_port_;  // as given; checked by Run
  int modbus_port_;
  std::string http_host_;
  std::shared_ptr<platform::http::Router> router_;
  platform::http::WsHub hub_;
};

}  // namespace panelsim::api
