#pragma once
// The board's web server: the CGI switching interface, the JSON API, the page
// and the WebSocket that keeps pages up to date.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/json_fwd.hpp"
#include "platform/timer.hpp"
#include "platform/ws_hub.hpp"
#include "switchsim/src/emulator/emulator.hpp"

namespace switchsim::api {

// Server owns the route table, the hub of open WebSocket clients and the
// switch requests waiting out their delay. The hub's producers take the
// emulator's lock, never the other way round; delay_mu_ is never held with
// another lock.
class Server {
 public:
  // host: the address to listen on; empty listens on every address.
  Server(emulator::Emulator& emu, int64_t port, std::string host = "");

  std::shared_ptr<platform::http::Router> Router() const { return router_; }

  // Broadcast sends the current outputs, settings and port to every open
  // WebSocket; it is the emulator's change hook.
  void Broadcast();

  // Run listens at the host and port and serves until ctx ends,
  // then stops gracefully. A listen failure is "server: <cause>".
  platform::Expected<void> Run(const platform::Context& ctx);

  // Port is the one requested, or the one picked when 0 was asked for.
  int Port() const { return port_.load(); }

  size_t ClientCount() const { return hub_.Count(); }

  static constexpr std::chrono::seconds kShutdownGrace{5};

 private:
  void BuildRoutes();
  void HandleCGI(platform::http::Request& req, platform::http::Reply reply);
  // Delayed switch requests wait on the platform timer; StopDelays ends the
  // waits that have not run yet and waits for those already running.
  void Delay(std::chrono::milliseconds d, std::function<void()> fn);
  void StopDelays();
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
  const std::string host_;
  std::atomic<int> port_;
  std::shared_ptr<platform::http::Router> router_;

  // Switch requests waiting out their delay, by number. An entry leaves when
  // its function has run or when StopDelays stopped its timer.
  std::mutex delay_mu_;
  std::condition_variable delay_cv_;
  std::map<uint64_t, platform::Timer> delays_;
  uint64_t next_delay_ = 0;

  // Snapshots are taken in broadcast order, so a client never receives an
  // older state after a newer one.
  platform::http::WsHub hub_;
};

}  // namespace switchsim::api
