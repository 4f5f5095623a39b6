#pragma once
// The web side of the emulated display: the JSON API, the embedded page and
// the WebSocket through which browsers follow every change. Owns the set of
// connected browsers; the emulator is shared with the Modbus server.

#include <atomic>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>

#include "panelsim/src/emulator/emulator.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"

namespace panelsim::api {

class Server {
 public:
  Server(std::shared_ptr<emulator::Emulator> emu, int http_port, int modbus_port);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Router serves every route; usable without a socket in tests.
  const std::shared_ptr<platform::http::Router>& Router() const { return router_; }

  // Run listens on every address at the HTTP port and serves until ctx ends,
  // then shuts down within 5 seconds. Errors read "http server: ...".
  platform::Expected<void> Run(const platform::Context& ctx);

  // Broadcast sends the state message to every connected browser; the
  // emulator's change callback. Broadcasts never overlap.
  void Broadcast();
  // HasClients: whether any browser is connected (lock-free).
  bool HasClients() const { return client_count_.load(std::memory_order_relaxed) > 0; }

  // StateMessage is the JSON state message; with_http_port adds "http_port"
  // (the API answer has it, the WebSocket frames do not).
  std::string StateMessage(bool with_http_port) const;

 private:
  void Routes();

  std::shared_ptr<emulator::Emulator> emu_;
  int http_port_;
  int modbus_port_;
  std::shared_ptr<platform::http::Router> router_;
  // Guards clients_ and serialises broadcasts with first frames.
  std::shared_mutex ws_mu_;
  std::set<std::shared_ptr<platform::http::WsSession>> clients_;
  std::atomic<size_t> client_count_{0};
};

}  // namespace panelsim::api
