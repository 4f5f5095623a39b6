#include "switchsim/src/api/server.hpp"

#include <string>
#include <utility>
#include <vector>

#include "platform/json.hpp"
#include "platform/json_answer.hpp"
#include "platform/log.hpp"
#include "switchsim/src/api/cgi_path.hpp"
#include "switchsim/src/api/codec.hpp"

extern const std::string_view switchsim_index_html;

namespace switchsim::api {

namespace http = platform::http;
using platform::json::Json;
using platform::json::WriteError;
using platform::json::WriteJSON;

namespace {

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

// Settings bodies are a few hundred bytes; anything near this is not one and
// gets a JSON refusal from the settings route.
constexpr size_t kSettingsBodyLimit = 64 * 1024;
// No route reads a larger body; the server refuses it (plain-text 413) before
// it is held in memory.
constexpr size_t kServerBodyLimit = 1024 * 1024;

}  // namespace

Server::Server(emulator::Emulator& emu, int64_t port, std::string host)
    : emu_(emu),
      requested_port_(port),
      host_(std::move(host)),
      port_(port >= 0 && port <= 65535 ? static_cast<int>(port) : 0),
      router_(std::make_shared<http::Router>()) {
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
    // The snapshot on joining has no port; the broadcasts carry it.
    hub_.Join(s, [this] { return platform::json::Dump(StateJson(false)); });
  };
  ws.on_message = [](const std::shared_ptr<http::WsSession>&, std::string) {};
  ws.on_close = [this](const std::shared_ptr<http::WsSession>& s) { hub_.Leave(*s); };
  ws.on_upgrade_error = [](const http::Request&, const std::string& error) {
    platform::log::Error("ws upgrade failed", {{"error", error}});
  };
  // Pages only listen; the connection lives until either side closes it or a
  // write fails, so no keep-alive pings and no read deadline.
  ws.options.ping_interval = std::chrono::milliseconds(0);
  ws.options.read_timeout = std::chrono::milliseconds(0);
  router_->WebSocket("/ws", std::move(ws));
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
  WriteJSON(res, 200, StateJson(true));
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
    WriteError(res, 413, "request body too large");
    return;
  }
  auto decoded = DecodeSettings(req.body);
  if (!decoded) {
    WriteError(res, 400, "invalid json");
    return;
  }
  emu_.UpdateSettings(emulator::ClampSettings(std::move(*decoded)));
  WriteJSON(res, 200, SettingsJson(emu_.GetSettings()));
}

void Server::HandleLog(http::Request&, http::Response& res) {
  WriteJSON(res, 200, LogJson(emu_.GetLog()));
}

Json Server::StateJson(bool with_port) const {
  auto snap = emu_.GetSnapshot();
  Json j = Json::object();
  j["outputs"] = OutputsJson(snap.outputs);
  j["settings"] = SettingsJson(snap.settings);
  if (with_port) j["port"] = Port();
  return j;
}

void Server::Broadcast() {
  hub_.BroadcastFrom([this] { return platform::json::Dump(StateJson(true)); });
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
                      {{"port", requested_port_}, {"outputs", emu_.GetSettings().num_outputs}});
  // The port is checked here, where it becomes an address: a number outside
  // 0..65535 must not wrap around to some other port.
  if (requested_port_ < 0 || requested_port_ > 65535)
    return platform::Fail("server: listen tcp :" + std::to_string(requested_port_) +
                          ": invalid port");
  if (auto r = server.Listen(host_, Port()); !r) return platform::Wrap("server", r.error());
  port_.store(server.Port());

  // WebSocket connections are not part of the graceful wait; close them so
  // pages see the board go away.
  auto closer = ctx.OnDone([this] { hub_.CloseAll(); });
  // A switch request waiting out its delay when the stop comes may still
  // finish within the grace period; the server's shutdown drops its
  // connection after that, and what is still waiting is stopped here.
  auto served = server.Serve(ctx);
  StopDelays();
  if (!served) return platform::Wrap("server", served.error());
  return {};
}

}  // namespace switchsim::api
