#include "switchsim/src/api/server.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.hpp"
#include "platform/log.hpp"
#include "switchsim/src/api/cgi_path.hpp"
#include "switchsim/src/api/codec.hpp"

extern const std::string_view switchsim_index_html;

namespace switchsim::api {

namespace http = platform::http;
using platform::json::Json;

namespace {

void WriteJSON(http::Response& res, int status, const Json& value) {
  res.Set(status, "application/json", platform::json::Dump(value) + "\n");
}

// TextError answers the way the board's firmware does: a short plain-text
// reason and a newline.
void TextError(http::Response& res, int status, std::string_view text) {
  res.Set(status, "text/plain; charset=utf-8", std::string(text) + "\n");
  res.headers.Set("X-Content-Type-Options", "nosniff");
}

http::Response TextError(int status, std::string_view text) {
  http::Response res;
  TextError(res, status, text);
  return res;
}

http::Response SwitchAnswer(bool ok) {
  if (!ok) return TextError(500, "Internal Server Error");
  http::Response res;
  res.Set(200, "text/plain; charset=utf-8", "OK");
  return res;
}

bool HasToken(std::string_view header, std::string_view token) {
  size_t pos = 0;
  while (pos <= header.size()) {
    size_t end = header.find(',', pos);
    if (end == std::string_view::npos) end = header.size();
    std::string_view part = header.substr(pos, end - pos);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (part.size() == token.size() &&
        std::equal(part.begin(), part.end(), token.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      return true;
    }
    pos = end + 1;
  }
  return false;
}

bool IsWebSocketHandshake(const http::Request& req) {
  return req.method == "GET" && HasToken(req.headers.Get("Connection"), "upgrade") &&
         HasToken(req.headers.Get("Upgrade"), "websocket");
}

// Settings bodies are a few hundred bytes; anything near this is not one and
// gets a JSON refusal from the settings route.
constexpr size_t kSettingsBodyLimit = 64 * 1024;
// No route reads a larger body; the server refuses it (plain-text 413) before
// it is held in memory.
constexpr size_t kServerBodyLimit = 1024 * 1024;

}  // namespace

Server::Server(emulator::Emulator& emu, int port)
    : emu_(emu), port_(port), router_(std::make_shared<http::Router>()) {
  BuildRoutes();
}

void Server::BuildRoutes() {
  auto bind = [this](void (Server::*fn)(http::Request&, http::Response&)) {
    return [this, fn](http::Request& req, http::Response& res) { (this->*fn)(req, res); };
  };
  // A switch request waits its delay on a timer, not on a thread, so slow
  // switches never hold up the page, the API or each other.
  router_->HandleAsync("GET", "/protect/{rest...}", [this](http::Request& req, http::Reply reply) {
    HandleCGI(req, std::move(reply));
  });
  router_->Handle("GET", "/", bind(&Server::HandleRoot));
  router_->Handle("GET", "/ui", [](http::Request&, http::Response& res) {
    res.Set(200, "text/html; charset=utf-8", std::string(switchsim_index_html));
  });
  router_->Handle("GET", "/api/state", bind(&Server::HandleState));
  router_->Handle("POST", "/api/reset", bind(&Server::HandleReset));
  router_->Handle("GET", "/api/settings", bind(&Server::HandleGetSettings));
  router_->Handle("POST", "/api/settings", bind(&Server::HandlePostSettings));
  router_->Handle("GET", "/api/log", bind(&Server::HandleLog));

  http::WsHandlers ws;
  ws.on_open = [this](const std::shared_ptr<http::WsSession>& s, const http::Request&) {
    OnWsOpen(s);
  };
  ws.on_message = [](const std::shared_ptr<http::WsSession>&, std::string) {};
  ws.on_close = [this](const std::shared_ptr<http::WsSession>& s) { OnWsClose(s); };
  // Pages only listen; the connection lives until either side closes it or a
  // write fails, so no keep-alive pings and no read deadline.
  ws.options.ping_interval = std::chrono::milliseconds(0);
  ws.options.read_timeout = std::chrono::milliseconds(0);
  router_->WebSocket("/ws", std::move(ws));
  router_->Use([](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::Request& req, http::Response& res) {
      if (req.path == "/ws" && !IsWebSocketHandshake(req)) {
        platform::log::Error("ws upgrade failed",
                             {{"error", "websocket: not a websocket handshake: " + req.method +
                                            " without Upgrade: websocket"}});
      }
      next(req, res);
    };
  });
}

void Server::HandleCGI(http::Request& req, http::Reply reply) {
  // Credentials first: an unauthenticated caller learns nothing about paths.
  auto creds = http::ParseBasicAuth(req.headers.Get("Authorization"));
  if (!creds || !emu_.CheckAuth(creds->first, creds->second)) {
    auto res = TextError(401, "Unauthorized");
    res.headers.Set("WWW-Authenticate", "Basic realm=\"relay\"");
    reply(std::move(res));
    return;
  }
  auto cmd = ParseSwitchPath(req.path);
  if (!cmd) {
    reply(TextError(404, "Not Found"));
    return;
  }
  auto carry_out = [this, index = cmd->index, on = cmd->on, addr = req.remote_addr, reply] {
    reply(SwitchAnswer(emu_.CarryOut(index, on, addr)));
  };
  auto delay = emu_.SwitchDelay();
  if (delay.count() <= 0) {
    carry_out();
    return;
  }
  Delay(delay, std::move(carry_out));
}

void Server::Delay(std::chrono::milliseconds d, std::function<void()> fn) {
  std::lock_guard lock(delay_mu_);
  uint64_t id = next_delay_++;
  delays_[id] = platform::AfterFunc(d, [this, id, fn = std::move(fn)] {
    fn();
    std::lock_guard done(delay_mu_);
    delays_.erase(id);
    delay_cv_.notify_all();
  });
}

void Server::StopDelays() {
  std::unique_lock lock(delay_mu_);
  for (auto it = delays_.begin(); it != delays_.end();) {
    if (it->second.Stop())
      it = delays_.erase(it);
    else
      ++it;
  }
  // What is left has started; it removes itself when done.
  delay_cv_.wait(lock, [&] { return delays_.empty(); });
}

void Server::HandleRoot(http::Request& req, http::Response& res) {
  if (req.headers.Get("Accept").find("text/html") != std::string::npos) {
    res.Set(302, "text/html; charset=utf-8", "<a href=\"/ui\">Found</a>.\n");
    res.headers.Set("Location", "/ui");
    return;
  }
  res.Set(200, "text/plain; charset=utf-8", "switchsim");
}

void Server::HandleState(http::Request&, http::Response& res) {
  auto snap = emu_.GetSnapshot();
  Json j = Json::object();
  j["outputs"] = OutputsJson(snap.outputs);
  j["settings"] = SettingsJson(snap.settings);
  j["port"] = Port();
  WriteJSON(res, 200, j);
}

void Server::HandleReset(http::Request&, http::Response& res) {
  emu_.Reset();
  WriteJSON(res, 200, Json{{"status", "ok"}});
}

void Server::HandleGetSettings(http::Request&, http::Response& res) {
  WriteJSON(res, 200, SettingsJson(emu_.GetSettings()));
}

void Server::HandlePostSettings(http::Request& req, http::Response& res) {
  if (req.body.size() > kSettingsBodyLimit) {
    WriteJSON(res, 413, Json{{"error", "request body too large"}});
    return;
  }
  auto decoded = DecodeSettings(req.body);
  if (!decoded) {
    WriteJSON(res, 400, Json{{"error", "invalid json"}});
    return;
  }
  emu_.UpdateSettings(emulator::ClampSettings(std::move(*decoded)));
  WriteJSON(res, 200, SettingsJson(emu_.GetSettings()));
}

void Server::HandleLog(http::Request&, http::Response& res) {
  WriteJSON(res, 200, LogJson(emu_.GetLog()));
}

void Server::OnWsOpen(const std::shared_ptr<http::WsSession>& s) {
  // Joining and the first snapshot happen under the broadcast lock, so no
  // broadcast can slip an older state in after it or miss the new client.
  std::lock_guard order(broadcast_mu_);
  {
    std::unique_lock lock(ws_mu_);
    clients_[s->Id()] = s;
  }
  auto snap = emu_.GetSnapshot();
  Json j = Json::object();
  j["outputs"] = OutputsJson(snap.outputs);
  j["settings"] = SettingsJson(snap.settings);
  if (!s->Send(platform::json::Dump(j))) s->Close();
}

void Server::OnWsClose(const std::shared_ptr<http::WsSession>& s) {
  std::unique_lock lock(ws_mu_);
  clients_.erase(s->Id());
}

void Server::Broadcast() {
  std::lock_guard order(broadcast_mu_);
  std::vector<std::shared_ptr<http::WsSession>> targets;
  {
    std::shared_lock lock(ws_mu_);
    if (clients_.empty()) return;
    targets.reserve(clients_.size());
    for (const auto& [id, s] : clients_) targets.push_back(s);
  }
  auto snap = emu_.GetSnapshot();
  Json j = Json::object();
  j["outputs"] = OutputsJson(snap.outputs);
  j["settings"] = SettingsJson(snap.settings);
  j["port"] = Port();
  std::string text = platform::json::Dump(j);
  for (const auto& s : targets) {
    // A client that cannot take the message (closed, or too far behind) is
    // closed; it leaves the set when its session ends.
    if (!s->Send(text)) s->Close();
  }
}

size_t Server::ClientCount() const {
  std::shared_lock lock(ws_mu_);
  return clients_.size();
}

void Server::CloseClients() {
  std::vector<std::shared_ptr<http::WsSession>> all;
  {
    std::shared_lock lock(ws_mu_);
    for (const auto& [id, s] : clients_) all.push_back(s);
  }
  for (const auto& s : all) s->Close();
}

platform::Expected<void> Server::Run(const platform::Context& ctx) {
  http::ServerOptions opts;
  // Slow or silent clients must not hold connections for ever; responses may
  // take as long as the configured delay, so writing has no limit.
  opts.read_header_timeout = std::chrono::seconds(10);
  opts.read_timeout = std::chrono::seconds(15);
  opts.idle_timeout = std::chrono::seconds(60);
  opts.body_limit = kServerBodyLimit;
  opts.shutdown_timeout = kShutdownGrace;
  http::Server server(router_, opts);

  platform::log::Info("switchsim starting",
                      {{"port", Port()}, {"outputs", emu_.GetSettings().num_outputs}});
  if (auto r = server.Listen("", Port()); !r) return platform::Wrap("server", r.error());
  port_.store(server.Port());

  // WebSocket connections are not part of the graceful wait; close them so
  // pages see the board go away.
  auto closer = ctx.OnDone([this] { CloseClients(); });
  // A switch request waiting out its delay when the stop comes may still
  // finish within the grace period; the server's shutdown drops its
  // connection after that, and what is still waiting is stopped here.
  auto served = server.Serve(ctx);
  StopDelays();
  if (!served) return platform::Wrap("server", served.error());
  return {};
}

}  // namespace switchsim::api
