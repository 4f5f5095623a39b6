#pragma once
// The board's web server: the CGI switching interface, the JSON API, the page
// and the WebSocket that keeps pages up to date.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/json_fwd.hpp"
#include "platform/ws_hub.hpp"
#include "switchsim/src/emulator/emulator.hpp"

namespace switchsim::api {

// Server owns the route table and the hub of open WebSocket clients. The
// hub's producers take the emulator's lock, never the other way round.
class Server {
 public:
  Server(emulator::Emulator& emu, int64_t port);

  std::shared_ptr<platform::http::Router> Router() const { return router_; }

  // Broadcast sends the current outputs, settings and port to every open
  // WebSocket; it is the emulator's change hook.
  void Broadcast();

  // Run listens on all interfaces at the port and serves until ctx ends,
  // then stops gracefully. A listen failure is "server: <cause>".
  platform::Expected<void> Run(const platform::Context& ctx);

  // Port is the one requested, or the one picked when 0 was asked for.
  int Port() const { return port_.load(); }

  size_t ClientCount() const { return hub_.Count(); }

  static constexpr std::chrono::seconds kShutdownGrace{5};

 private:
  void BuildRoutes();
  void HandleCGI(platform::http::Request& req, platform::http::Response& res);
  void HandleRoot(platform::http::Request& req, platform::http::Response& res);
  void HandleState(platform::http::Request& req, platform::http::Response& res);
  void HandleReset(platform::http::Request& req, platform::http::Response& res);
  void HandleGetSettings(platform::http::Request& req, platform::http::Response& res);
  void HandlePostSettings(platform::http::Request& req, platform::http::Response& res);
  void HandleLog(platform::http::Request& req, platform::http::Response& res);
  // StateJson: outputs and settings, and the port when with_port is set
  // (the API answer and the broadcasts have it, the first frame does not).
  platform::json::Json StateJson(bool with_port) const;

  emulator::Emulator& emu_;
  const int64_t requested_port_;  // as given; checked by Run
  std::atomic<int> port_;
  // Ends the response delays still running once the shutdown grace period
  // is over, so no request outlives the server.
  platform::Context work_ctx_;
  std::shared_ptr<platform::http::Router> router_;

  // Snapshots are taken in broadcast order, so a client never receives an
  // older state after a newer one.
  platform::http::WsHub hub_;
};

}  // namespace switchsim::api
