#pragma once
// Test helpers for the event side: a webhook receiver (a real HTTP server on
// loopback that records what it is sent, answers 500 or never answers as
// asked), and a running service core (schedulers, event loops and the HTTP
// router on a loopback port) against slotsim peers and the test Redis.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/task_group.hpp"
#include "platform/timer.hpp"
#include "slotd/src/api/server.hpp"
#include "slotd/src/app/build.hpp"
#include "slotd/src/app/deps.hpp"
#include "slotd/src/app/event_wiring.hpp"
#include "slotd/tests/bus_testing.hpp"

namespace slotd::testkit {

// Receiver: POST /ok/<name> answers 204, /slow/<name> 204 after 50 ms,
// /fail/<name> 500, /hang/<name> never; every post is recorded with its path
// and body.
class Receiver {
 public:
  struct Hit {
    std::string path;
    platform::json::Json body;
  };

  Receiver() {
    auto router = std::make_shared<platform::http::Router>();
    auto record = [this](const platform::http::Request& req) {
      std::lock_guard lock(mu_);
      auto j = platform::json::Parse(req.body);
      hits_.push_back({req.path, j ? *j : platform::json::Json()});
    };
    router->Handle("POST", "/ok/{name}",
                   [record](platform::http::Request& req, platform::http::Response& res) {
                     record(req);
                     res.status = 204;
                   });
    router->Handle("POST", "/fail/{name}",
                   [record](platform::http::Request& req, platform::http::Response& res) {
                     record(req);
                     res.Set(500, "text/plain", "no");
                   });
    router->HandleAsync("POST", "/slow/{name}",
                        [record](platform::http::Request& req, platform::http::Reply r) {
                          record(req);
                          platform::AfterFunc(std::chrono::milliseconds(50), [r] {
                            platform::http::Response res;
                            res.status = 204;
                            r(std::move(res));
                          });
                        });
    router->HandleAsync("POST", "/hang/{name}",
                        [this, record](platform::http::Request& req, platform::http::Reply r) {
                          record(req);
                          std::lock_guard lock(mu_);
                          held_.push_back(std::move(r));
                        });
    server_ = std::make_unique<platform::http::Server>(router);
    if (!server_->Listen("127.0.0.1", 0)) throw std::runtime_error("receiver: listen");
    thread_ = std::thread([this] { (void)server_->Serve(ctx_); });
  }
  ~Receiver() {
    ctx_.Cancel();
    thread_.join();
  }

  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + path;
  }
  std::vector<Hit> Hits() const {
    std::lock_guard lock(mu_);
    return hits_;
  }
  // HitsOf: the bodies posted to one path.
  std::vector<platform::json::Json> HitsOf(const std::string& path) const {
    std::vector<platform::json::Json> out;
    for (auto& h : Hits())
      if (h.path == path) out.push_back(h.body);
    return out;
  }
  size_t Count(const std::string& path) const { return HitsOf(path).size(); }

 private:
  platform::Context ctx_ = platform::Context::WithCancel(platform::Context::Background());
  mutable std::mutex mu_;
  std::vector<Hit> hits_;
  std::vector<platform::http::Reply> held_;
  std::unique_ptr<platform::http::Server> server_;
  std::thread thread_;
};

// QuickConfig: a configuration on the given Redis with the event side's
// intervals shortened, so that tests see presses and outages quickly.
inline config::Config QuickConfig(const std::string& redis_url) {
  config::Config cfg;
  cfg.redis_url = redis_url;
  cfg.poll_interval_ms = 20;
  cfg.full_poll_interval_ms = 100;
  cfg.modbus_timeout_sec = 1;
  cfg.broadcast_delay_ms = 20;
  cfg.monitor_interval_sec = 1;
  return cfg;
}

// Service: the core of slotd built from a configuration and run in a task
// group, with its router served on a loopback port; with `scenarios` the
// scenario engine's button loop runs too.
class Service {
 public:
  explicit Service(config::Config cfg, bool events = true, bool scenarios = false) {
    cfg.ComputeDurations();
    auto built = app::Build(std::move(cfg));
    if (!built) throw std::runtime_error(built.error().Message());
    deps_ = std::move(*built);
    group_ = std::make_unique<platform::TaskGroup>(platform::Context::Background());
    app::GoDeviceLoops(*group_, *deps_);
    if (events) app::GoEventLoops(*group_, *deps_);
    if (scenarios) app::GoScenarioLoops(*group_, *deps_);
    server_ = std::make_unique<platform::http::Server>(api::buildRouter(*deps_));
    if (!server_->Listen("127.0.0.1", 0)) throw std::runtime_error("service: listen");
    group_->Go("api", [this](const platform::Context& ctx) { return server_->Serve(ctx); });
  }
  ~Service() { Stop(); }

  void Stop() {
    if (!group_) return;
    group_->Ctx().Cancel();
    group_->Wait();
    group_.reset();
  }

  app::Deps& Deps() { return *deps_; }
  int Port() const { return server_->Port(); }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(Port()) + path;
  }

 private:
  std::unique_ptr<app::Deps> deps_;
  std::unique_ptr<platform::http::Server> server_;
  std::unique_ptr<platform::TaskGroup> group_;
};

}  // namespace slotd::testkit
