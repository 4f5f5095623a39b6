#pragma once
// A towerd process on a free loopback port wired to the test's Redis and
// relay boards (switchsim processes), and the requests the tests send to it.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/context.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/redis.hpp"
#include "tests/support/blackhole.hpp"
#include "tests/support/support.hpp"

namespace towerd::testing {

using platform::json::Json;

inline constexpr auto kLimit = std::chrono::seconds(30);

// Eventually polls cond until it holds or the generous limit passes.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = kLimit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

// RedisGet reads one string key ("" when missing) through a client of its own.
inline std::string RedisGet(const std::string& url, const std::string& key) {
  auto opts = platform::redis::ParseURL(url);
  if (!opts) return "";
  platform::redis::Client c(*opts);
  auto v = c.Get(platform::Context::Background(), key);
  return v ? *v : "";
}

struct Answer {
  int status = 0;
  std::string body;
  platform::http::Headers headers;
  Json json() const {
    auto j = platform::json::Parse(body);
    return j ? *j : Json();
  }
};

inline Answer Call(int port, std::string method, const std::string& path, std::string body = {},
                   std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  platform::http::ClientRequest req;
  req.method = std::move(method);
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  req.body = std::move(body);
  req.timeout = timeout;
  if (!req.body.empty()) req.headers.Set("Content-Type", "application/json");
  auto r = platform::http::Do(platform::Context::Background(), req);
  if (!r) {
    ADD_FAILURE() << req.method << " " << req.url << ": " << r.error().Message();
    return {};
  }
  return {r->status, r->body, r->headers};
}

// Board is one switchsim on a free loopback port.
class Board {
 public:
  // A port handed out by FreePort may be taken by another test's socket
  // before switchsim binds it; a board that cannot bind tries another.
  explicit Board(std::vector<std::string> extra = {}) : port_(testsupport::FreePort()) {
    for (int attempt = 0; attempt < 5 && !launch(extra); ++attempt) port_ = testsupport::FreePort();
    if (!listening_) ADD_FAILURE() << "switchsim did not start:\n" << proc_->Output();
  }
  // Start runs the board again on its port (after Stop).
  void Start(std::vector<std::string> extra = {}) {
    if (!launch(std::move(extra))) ADD_FAILURE() << "switchsim did not start:\n" << proc_->Output();
  }
  void Stop() {
    if (!proc_) return;
    proc_->Signal(SIGTERM);
    proc_->Wait();
    proc_.reset();
  }
  int Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  Json State() const { return Call(port_, "GET", "/api/state").json(); }
  bool Output(int n) const { return State()["outputs"][std::to_string(n)] == true; }
  Json Log() const { return Call(port_, "GET", "/api/log").json(); }

 private:
  // launch starts switchsim and waits until it listens or has exited.
  bool launch(std::vector<std::string> extra) {
    std::vector<std::string> args = {"-host",    "127.0.0.1", "-port", std::to_string(port_),
                                     "-outputs", "8"};
    args.insert(args.end(), extra.begin(), extra.end());
    proc_.emplace(testsupport::BinaryPath("switchsim"), args);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    listening_ = false;
    while (std::chrono::steady_clock::now() < until && proc_->Running())
      if (testsupport::WaitForPort(port_, std::chrono::milliseconds(200))) return listening_ = true;
    return false;
  }

  int port_;
  bool listening_ = false;
  std::optional<testsupport::Process> proc_;
};

using testsupport::Blackhole;

// Towerd runs the service on a configuration document written to a file.
class Towerd {
 public:
  Towerd(const std::string& redis_url, const std::string& config_json,
         std::map<std::string, std::string> env = {})
      : port_(testsupport::FreePort()) {
    testsupport::WriteFile(dir_.File("config.json"), config_json);
    env["APP_CONFIG"] = dir_.File("config.json");
    env["REDIS_URL"] = redis_url;
    env["TELEMETRY_STATE_FILE"] = dir_.File("telemetry.json");
    env["API_HOST"] = "127.0.0.1";
    proc_.emplace(testsupport::BinaryPath("towerd"),
                  std::vector<std::string>{"-port", std::to_string(port_)}, env);
    if (!testsupport::WaitForPort(port_, std::chrono::seconds(30)))
      ADD_FAILURE() << "towerd did not start:\n" << proc_->Output();
  }
  int Port() const { return port_; }
  std::string ConfigPath() const { return dir_.File("config.json"); }
  testsupport::Process& Proc() { return *proc_; }
  std::string Output() const { return proc_->Output(); }
  Answer Get(const std::string& path) const { return Call(port_, "GET", path); }
  Answer Put(const std::string& path, const std::string& body) const {
    return Call(port_, "PUT", path, body);
  }
  Answer Post(const std::string& path, const std::string& body) const {
    return Call(port_, "POST", path, body);
  }
  Answer Delete(const std::string& path) const { return Call(port_, "DELETE", path); }

 private:
  testsupport::TempDir dir_;
  int port_;
  std::optional<testsupport::Process> proc_;
};

// Relay builds one relay entry: {"relay_ip": addr, "lighthouses": [...]}.
inline Json Relay(const std::string& addr, Json lighthouses, Json extra = Json::object()) {
  Json r = Json::object();
  r["relay_ip"] = addr;
  for (auto& [k, v] : extra.items()) r[k] = v;
  r["lighthouses"] = std::move(lighthouses);
  return r;
}

inline Json Lighthouse(const std::string& id, Json colors) {
  Json l = Json::object();
  l["id"] = id;
  l["colors"] = std::move(colors);
  return l;
}

// Config builds a whole document with quick periods for tests.
inline std::string Config(Json relays, Json extra = Json::object()) {
  Json c = Json::object();
  c["ping_interval"] = 1;
  c["reconcile_interval"] = 1;
  c["apply_timeout"] = 5;
  c["relay_http_timeout"] = 2;
  c["telemetry_enabled"] = false;
  for (auto& [k, v] : extra.items()) c[k] = v;
  c["relays"] = std::move(relays);
  return platform::json::Dump(c);
}

}  // namespace towerd::testing
