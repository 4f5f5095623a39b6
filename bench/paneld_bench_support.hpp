/*
 * Starts the programs under measurement as child processes on free loopback ports and gives the
 * benchmarks the means to call and time them. A run normally starts the simulators first, turns
 * each one's address and Modbus port into a configuration entry, then passes those entries to the
 * service's constructor. Both constructors block until their port answers and end the whole
 * benchmark if it doesn't, so a constructed object can be measured at once.
 */
#pragma once
// What the paneld benchmarks share: a panelsim process, a paneld process on
// a configuration of display entries, and one HTTP call.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/http_client.hpp"
#include "platform/tcp_probe.hpp"
#include "tests/support/support.hpp"

namespace panelbench {

using Clock = std::chrono::steady_clock;
inline double Millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Pct is the p-quantile (0..1) of the samples.
inline double Pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  // Needs at least one sample, since an empty vector has no element to return. With 200 samples, p
  // = 0.99 picks index 198; p = 1 would give 200 and is clamped to 199.
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// Panelsim: one emulated display whose Modbus port listens on `host` (an
// address of 127.0.0.0/8), its HTTP port on 127.0.0.1.
struct Panelsim {
  int modbus = testsupport::FreePort();
  int http = testsupport::FreePort();
  std::unique_ptr<testsupport::Process> proc;
  explicit Panelsim(const std::string& host = "127.0.0.1") {
    proc = std::make_unique<testsupport::Process>(
        testsupport::BinaryPath("panelsim"),
        std::vector<std::string>{"-http-host", "127.0.0.1", "-http-port", std::to_string(http),
                                 "-modbus-host", host, "-modbus-port", std::to_string(modbus)});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Probes `host` itself, because the Modbus port may listen on an address other than 127.0.0.1.
    while (!platform::ProbeTCP(host, modbus, std::chrono::milliseconds(200))) {
      if (std::chrono::steady_clock::now() > until) {
        std::fprintf(stderr, "panelsim did not start on %s: %s\n", host.c_str(),
                     proc->Output().c_str());
        std::exit(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

// Entry is one display of the configuration.
inline std::string Entry(const std::string& ip, int port) {
  return fmt::format(R"({{"display_ip":"{}","display_port":{}}})", ip, port);
}

struct Paneld {
  // Declared before proc, so it is destroyed after it: the directory holding the configuration
  // outlives the process handle.
  testsupport::TempDir dir;
  int port = testsupport::FreePort();
  std::unique_ptr<testsupport::Process> proc;
  Paneld(const std::string& redis_url, const std::vector<std::string>& displays,
         int apply_timeout = 10) {
    std::string list;
    // Entries are already JSON objects, so joining them with commas is enough; an empty list
    // yields "displays":[].
    for (const auto& d : displays) list += (list.empty() ? "" : ",") + d;
    // Must be written before the process starts, which is given this path in APP_CONFIG.
    testsupport::WriteFile(dir.File("paneld.json"),
                           fmt::format(R"({{"telemetry_enabled":false,"log_level":"error",)"
                                       R"("apply_timeout":{},"displays":[{}]}})",
                                       apply_timeout, list));
    proc = std::make_unique<testsupport::Process>(
        testsupport::BinaryPath("paneld"),
        std::vector<std::string>{"-host", "127.0.0.1", "-port", std::to_string(port)},
        std::map<std::string, std::string>{{"APP_CONFIG", dir.File("paneld.json")},
                                           {"REDIS_URL", redis_url},
                                           {"TELEMETRY_STATE_FILE", dir.File("t.json")}});
    if (!testsupport::WaitForPort(port, std::chrono::seconds(60))) std::exit(1);
  }
};

// An HTTP error status still comes back as a response, so callers check both the result and its
// status.
inline platform::Expected<platform::http::ClientResponse> Call(int port, const std::string& method,
                                                               const std::string& path,
                                                               const std::string& body = "") {
  platform::http::ClientRequest req;
  req.method = method;
  req.url = fmt::format("http://127.0.0.1:{}{}", port, path);
  req.body = body;
  if (!body.empty()) req.headers.Set("Content-Type", "application/json");
  req.timeout = std::chrono::seconds(60);
  return platform::http::Do(platform::Context::Background(), req);
}

}  // namespace panelbench
