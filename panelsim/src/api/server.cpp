/*
 * Puts an emulator on the web: requests read or change it, and browsers on the WebSocket receive
 * its state as JSON. The routes are set up at construction, while Run opens the socket and serves
 * until its context ends. API answers and WebSocket frames share one state builder. Broadcast
 * reads the emulator, so it must not run on a thread that holds the emulator's lock.
 */
#include "panelsim/src/api/server.hpp"

#include <algorithm>
#include <string>

#include "panelsim/src/api/codec.hpp"
#include "platform/json.hpp"
#include "platform/json_answer.hpp"
#include "platform/log.hpp"

// The page, embedded at build time.
extern const std::string_view kPanelsimIndexHtml;

namespace panelsim::api {

namespace http = platform::http;
using platform::json::Json;
using platform::json::WriteError;
using platform::json::WriteJSON;

Server::Server(std::shared_ptr<emulator::Emulator> emu, int64_t http_port, int modbus_port,
               std::string http_host)
    : emu_(std::move(emu)),
      http_port_(http_port),
      modbus_port_(modbus_port),
      http_host_(std::move(http_host)),
      router_(std::make_shared<http::Router>()) {
  // The handlers capture this, so the router, which Router() also hands out, must not serve
  // requests after the Server is gone.
  Routes();
}

Server::~Server() = default;

Json Server::StateJson(bool with_http_port) const {
  Json j = Json::object();
  // State and settings are two separate snapshots, so a change can fall between them.
  j["display"] = ToJson(emu_->GetState());
  j["settings"] = ToJson(emu_->GetSettings());
  // This is the port given at construction. The one inside "settings" can be changed through the
  // API, so the two may differ.
  j["modbus_port"] = modbus_port_;
  if (with_http_port) j["http_port"] = http_port_;
  return j;
}

void Server::Routes() {
  auto& r = *router_;
  r.Handle("GET", "/", [](http::Request&, http::Response& res) {
    res.headers.Set("Location", "/ui");
    res.Set(302, "text/html; charset=utf-8", "<a href=\"/ui\">Found</a>.\n\n");
  });
  r.Handle("GET", "/ui", [](http::Request&, http::Response& res) {
    res.Set(200, "text/html; charset=utf-8", std::string(kPanelsimIndexHtml));
  });
  r.Handle("GET", "/api/state",
           [this](http::Request&, http::Response& res) { WriteJSON(res, 200, StateJson(true)); });
  r.Handle("POST", "/api/reset", [this](http::Request&, http::Response& res) {
    emu_->Reset();
    Json j = Json::object();
    j["status"] = "ok";
    WriteJSON(res, 200, j);
  });
  r.Handle("GET", "/api/settings", [this](http::Request&, http::Response& res) {
    WriteJSON(res, 200, ToJson(emu_->GetSettings()));
  });
  r.Handle("POST", "/api/settings", [this](http::Request& req, http::Response& res) {
    auto in = DecodeSettings(req.body);
    // Broken syntax and a member of the wrong type get the same answer; the decoder's own message
    // is not passed on.
    if (!in) return WriteError(res, 400, "invalid json");
    // Here the rate is a probability, not the percentage of the flag.
    double rate = std::clamp(in->error_rate, 0.0, 1.0);
    // A missing port decodes as 0, so zero or less keeps the current one. Delay and rate have no
    // such fallback: leaving them out sets them to 0.
    int64_t port = in->modbus_port > 0 ? in->modbus_port : emu_->GetSettings().modbus_port;
    emu_->UpdateSettings(port, in->delay_ms, rate);
    // The settings are read back, so the client sees what was stored: a rate of 5 comes back as 1.
    WriteJSON(res, 200, ToJson(emu_->GetSettings()));
  });
  r.Handle("GET", "/api/log", [this](http::Request&, http::Response& res) {
    Json list = Json::array();
    for (const auto& e : emu_->GetLog()) list.push_back(ToJson(e));
    WriteJSON(res, 200, list);
  });

  http::WsHandlers ws;
  ws.on_open = [this](const std::shared_ptr<http::WsSession>& s, const http::Request&) {
    // The hub gets a function, not finished text, so the state is read when the hub asks for it.
    hub_.Join(s, [this] { return platform::json::Dump(StateJson(false)); });
  };
  // Browsers only listen on this socket; whatever they send is ignored.
  ws.on_message = [](const std::shared_ptr<http::WsSession>&, std::string) {};
  ws.on_close = [this](const std::shared_ptr<http::WsSession>& s) { hub_.Leave(*s); };
  ws.on_upgrade_error = [](const http::Request&, const std::string& error) {
    platform::log::Error("ws upgrade failed", {{"error", error}});
  };
  r.WebSocket("/ws", std::move(ws));
}

void Server::Broadcast() {
  hub_.BroadcastFrom([this] { return platform::json::Dump(StateJson(false)); });
}

platform::Expected<void> Server::Run(const platform::Context& ctx) {
  http::ServerOptions opts;
  opts.shutdown_timeout = std::chrono::seconds(5);
  http::Server srv(router_, opts);
  // The port is checked here, where it becomes an address: a number outside
  // 0..65535 must not wrap around to another port.
  if (http_port_ < 0 || http_port_ > 65535)
    return platform::Fail("http server: listen tcp :" + std::to_string(http_port_) +
                          ": invalid port");
  if (auto r = srv.Listen(http_host_, static_cast<int>(http_port_)); !r)
    return platform::Wrap("http server", r.error());
  // Logged after Listen has succeeded, so a failed bind never leaves this line in the log.
  platform::log::Info("http server starting", {{"port", http_port_}});
  // WebSocket connections are not part of the graceful wait; close them so
  // pages see the display go away.
  auto closer = ctx.OnDone([this] { hub_.CloseAll(); });
  if (auto r = srv.Serve(ctx); !r) return platform::Wrap("http server", r.error());
  return {};
}

}  // namespace panelsim::api
