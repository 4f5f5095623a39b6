#pragma once
// A running paneld for the end-to-end tests: its configuration file, the
// process and a small HTTP client, next to the panelsim instances it drives
// and the test's private Redis.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "panelsim/tests/sim.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/tcp_probe.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/support.hpp"

namespace paneld::testing {

using panelsim::testing::HttpAnswer;
using panelsim::testing::Sim;
using platform::json::Json;

struct Settings {
  std::vector<std::pair<std::string, int>> displays;  // ip, port
  int apply_timeout = 10;
  int reconcile_interval = 5;
  int ping_interval = 1;
  double ping_threshold = 0.3;
  bool clean_on_startup = false;
  // The "instance_lease" member, written as given; without an "address"
  // the service's own API address is added.
  std::optional<Json> instance_lease = std::nullopt;
};

class Service {
 public:
  Service(const std::string& redis_url, const Settings& s) : port_(testsupport::FreePort()) {
    Json cfg = Json::object();
    Json list = Json::array();
    for (const auto& [ip, port] : s.displays)
      list.push_back({{"display_ip", ip}, {"display_port", port}});
    cfg["displays"] = list;
    cfg["apply_timeout"] = s.apply_timeout;
    cfg["reconcile_interval"] = s.reconcile_interval;
    cfg["displays_ping_interval"] = s.ping_interval;
    cfg["displays_ping_threshold"] = s.ping_threshold;
    cfg["clean_displays_on_startup"] = s.clean_on_startup;
    cfg["telemetry_enabled"] = false;
    cfg["log_level"] = "debug";
    if (s.instance_lease) {
      Json lease = *s.instance_lease;
      if (!lease.contains("address")) lease["address"] = Address();
      cfg["instance_lease"] = lease;
    }
    config_path_ = dir_.File("paneld.json");
    testsupport::WriteFile(config_path_, platform::json::Dump(cfg));
    proc_ = std::make_unique<testsupport::Process>(
        testsupport::BinaryPath("paneld"),
        std::vector<std::string>{"-host", "127.0.0.1", "-port", std::to_string(port_)},
        std::map<std::string, std::string>{{"APP_CONFIG", config_path_},
                                           {"REDIS_URL", redis_url},
                                           {"TELEMETRY_STATE_FILE", dir_.File("telemetry.json")}});
    if (!testsupport::WaitForPort(port_, std::chrono::seconds(30)))
      throw std::runtime_error("paneld did not start:\n" + proc_->Output());
  }

  int Port() const { return port_; }
  // Address: "127.0.0.1:<port>", where the API listens.
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  testsupport::Process& Proc() { return *proc_; }
  const std::string& ConfigPath() const { return config_path_; }

  HttpAnswer Do(const std::string& method, const std::string& path, const std::string& body = "",
                const std::string& content_type = "application/json") {
    platform::http::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    req.body = body;
    if (!body.empty()) req.headers.Set("Content-Type", content_type);
    req.timeout = std::chrono::seconds(60);
    auto r = platform::http::Do(platform::Context::Background(), req);
    if (!r) throw std::runtime_error(method + " " + path + ": " + r.error().Message());
    return HttpAnswer{r->status, r->headers, r->body};
  }
  Json GetJson(const std::string& path) { return Do("GET", path).Parsed(); }

 private:
  testsupport::TempDir dir_;
  int port_;
  std::string config_path_;
  std::unique_ptr<testsupport::Process> proc_;
};

// AddressedSim is a panelsim whose Modbus side listens on one loopback
// address only, so that several displays of one port sit at distinct
// addresses, as on a real network.
class AddressedSim {
 public:
  AddressedSim(const std::string& host, int modbus_port)
      : host_(host), modbus_port_(modbus_port), http_port_(testsupport::FreePort()) {
    proc_ = std::make_unique<testsupport::Process>(
        testsupport::BinaryPath("panelsim"),
        std::vector<std::string>{"-http-host", "127.0.0.1", "-http-port",
                                 std::to_string(http_port_), "-modbus-host", host, "-modbus-port",
                                 std::to_string(modbus_port)});
    if (!testsupport::WaitForPort(http_port_, std::chrono::seconds(30)))
      throw std::runtime_error("panelsim did not start:\n" + proc_->Output());
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!platform::ProbeTCP(host, modbus_port, std::chrono::seconds(1))) {
      if (std::chrono::steady_clock::now() > until)
        throw std::runtime_error("panelsim modbus did not start:\n" + proc_->Output());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  const std::string& Host() const { return host_; }
  int ModbusPort() const { return modbus_port_; }
  int HttpPort() const { return http_port_; }
  // Display is what the emulated display shows.
  Json Display() const {
    platform::http::ClientRequest req;
    req.method = "GET";
    req.url = "http://127.0.0.1:" + std::to_string(http_port_) + "/api/state";
    req.timeout = std::chrono::seconds(10);
    auto r = platform::http::Do(platform::Context::Background(), req);
    if (!r) throw std::runtime_error("panelsim state: " + r.error().Message());
    return platform::json::Parse(r->body).value_or(Json())["display"];
  }

 private:
  std::string host_;
  int modbus_port_;
  int http_port_;
  std::unique_ptr<testsupport::Process> proc_;
};

// LogHas tells whether one line of the service's log holds the message and
// the attribute ip=<ip>.
inline bool LogHas(const std::string& log, const std::string& message, const std::string& ip) {
  for (size_t at = 0; at < log.size();) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string_view line(log.data() + at, end - at);
    if (line.find(message) != line.npos && line.find("ip=" + ip) != line.npos) return true;
    at = end + 1;
  }
  return false;
}

// WaitFor polls cond for up to 60 s (the machine may be busy).
template <typename F>
bool WaitFor(F cond, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

}  // namespace paneld::testing
