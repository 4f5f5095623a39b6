#pragma once
// ServiceUnderTest: slotd's whole router over a real slotsim and the test
// program's Redis, with the device loops running, driven request by request
// without a socket. The configuration is made by the test.

#include <functional>
#include <memory>
#include <string>

#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/task_group.hpp"
#include "slotd/src/api/server.hpp"
#include "slotd/src/app/build.hpp"
#include "slotd/src/app/deps.hpp"
#include "slotd/tests/route_testing.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/slotsim_process.hpp"

namespace slotd::testkit {

class ServiceUnderTest {
 public:
  // Builds the service from cfg (Redis URL and durations filled in here).
  ServiceUnderTest(config::Config cfg, const std::string& redis_url, app::Tuning tuning = {}) {
    cfg.redis_url = redis_url;
    cfg.ComputeDurations();
    auto built = app::Build(std::move(cfg), tuning);
    if (!built) throw std::runtime_error(built.error().Message());
    deps_ = std::move(*built);
    group_ = std::make_unique<platform::TaskGroup>(platform::Context::Background());
    app::GoDeviceLoops(*group_, *deps_);
    router_ = api::buildRouter(*deps_);
  }
  ~ServiceUnderTest() {
    group_->Ctx().Cancel();
    group_->Wait();
    deps_->jobs.Stop();
  }

  app::Deps& Deps() { return *deps_; }
  // StartScenarioLoops runs the scenario engine's button loop too.
  void StartScenarioLoops() { app::GoScenarioLoops(*group_, *deps_); }

  Answer Call(const std::string& method, const std::string& target, const std::string& body = "") {
    return Dispatch(*router_, method, target, body);
  }

 private:
  std::unique_ptr<app::Deps> deps_;
  std::unique_ptr<platform::TaskGroup> group_;
  std::shared_ptr<platform::http::Router> router_;
};

// Controller builds a controller entry for a slotsim on 127.0.0.1.
inline config::Controller Controller(const std::string& ip, int port, int64_t start_id,
                                     int64_t end_id) {
  config::Controller c;
  c.ip = ip;
  c.port = port;
  c.start_id = start_id;
  c.end_id = end_id;
  c.device_type = config::kDefaultDeviceType;
  return c;
}

}  // namespace slotd::testkit
