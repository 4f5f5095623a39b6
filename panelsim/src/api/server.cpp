#include "panelsim/src/api/server.hpp"

#include <algorithm>

#include "panelsim/src/api/codec.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"

// The page, embedded at build time.
extern const std::string_view kPanelsimIndexHtml;

namespace panelsim::api {

namespace http = platform::http;
using platform::json::Json;

namespace {

void WriteJson(http::Response& res, int status, const Json& v) {
  res.Set(status, "application/json", platform::json::Dump(v) + "\n");
}

Json ErrorBody(std::string_view msg) {
  Json j = Json::object();
  j["error"] = std::string(msg);
  return j;
}

}  // namespace

Server::Server(std::shared_ptr<emulator::Emulator> emu, int http_port, int modbus_port)
    : emu_(std::move(emu)),
      http_port_(http_port),
      modbus_port_(modbus_port),
      router_(std::make_shared<http::Router>()) {
  Routes();
}

Server::~Server() = default;

std::string Server::StateMessage(bool with_http_port) const {
  Json j = Json::object();
  j["display"] = ToJson(emu_->GetState());
  j["settings"] = ToJson(emu_->GetSettings());
  j["modbus_port"] = modbus_port_;
  if (with_http_port) j["http_port"] = http_port_;
  return platform::json::Dump(j);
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
  r.Handle("GET", "/api/state", [this](http::Request&, http::Response& res) {
    res.Set(200, "application/json", StateMessage(true) + "\n");
  });
  r.Handle("POST", "/api/reset", [this](http::Request&, http::Response& res) {
    emu_->Reset();
    Json j = Json::object();
    j["status"] = "ok";
    WriteJson(res, 200, j);
  });
  r.Handle("GET", "/api/settings", [this](http::Request&, http::Response& res) {
    WriteJson(res, 200, ToJson(emu_->GetSettings()));
  });
  r.Handle("POST", "/api/settings", [this](http::Request& req, http::Response& res) {
    auto in = DecodeSettings(req.body);
    if (!in) return WriteJson(res, 400, ErrorBody("invalid json"));
    // Here the rate is a probability, not the percentage of the flag.
    double rate = std::clamp(in->error_rate, 0.0, 1.0);
    int64_t port = in->modbus_port > 0 ? in->modbus_port : emu_->GetSettings().modbus_port;
    emu_->UpdateSettings(port, in->delay_ms, rate);
    WriteJson(res, 200, ToJson(emu_->GetSettings()));
  });
  r.Handle("GET", "/api/log", [this](http::Request&, http::Response& res) {
    Json list = Json::array();
    for (const auto& e : emu_->GetLog()) list.push_back(ToJson(e));
    WriteJson(res, 200, list);
  });

  http::WsHandlers ws;
  ws.on_open = [this](const std::shared_ptr<http::WsSession>& s, const http::Request&) {
    // Under the broadcast lock, so the first frame never overlaps a broadcast
    // and the client misses no change after it.
    std::unique_lock lock(ws_mu_);
    clients_.insert(s);
    client_count_ = clients_.size();
    s->Send(StateMessage(false));
  };
  ws.on_message = [](const std::shared_ptr<http::WsSession>&, std::string) {};
  ws.on_close = [this](const std::shared_ptr<http::WsSession>& s) {
    std::unique_lock lock(ws_mu_);
    clients_.erase(s);
    client_count_ = clients_.size();
  };
  r.WebSocket("/ws", std::move(ws));
}

void Server::Broadcast() {
  std::unique_lock lock(ws_mu_);
  if (clients_.empty()) return;
  std::string msg = StateMessage(false);
  for (auto it = clients_.begin(); it != clients_.end();) {
    if ((*it)->Send(msg)) {
      ++it;
      continue;
    }
    (*it)->Close();
    it = clients_.erase(it);
  }
  client_count_ = clients_.size();
}

platform::Expected<void> Server::Run(const platform::Context& ctx) {
  http::ServerOptions opts;
  opts.shutdown_timeout = std::chrono::seconds(5);
  http::Server srv(router_, opts);
  if (auto r = srv.Listen("", http_port_); !r) return platform::Wrap("http server", r.error());
  platform::log::Info("http server starting", {{"port", http_port_}});
  if (auto r = srv.Serve(ctx); !r) return platform::Wrap("http server", r.error());
  return {};
}

}  // namespace panelsim::api
