#pragma once
// What the slotd benchmarks share: timing figures, HTTP calls that end the
// benchmark when they fail, and a built slotd started on a loopback port
// with a configuration of its own.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "platform/http_client.hpp"
#include "tests/support/support.hpp"

namespace slotd_bench {

using Clock = std::chrono::steady_clock;

inline double Millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Percentile: the element at share p (0..1) of the sorted figures.
inline double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}
inline double Median(std::vector<double> v) { return Percentile(std::move(v), 0.5); }

// Call makes one request and returns the answer's body; any transport error
// or a status other than `want` ends the benchmark.
inline std::string Call(const std::string& method, const std::string& url,
                        const std::string& body = "", int want = 200) {
  platform::http::ClientRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  req.headers.Set("Content-Type", "application/json");
  req.timeout = std::chrono::seconds(60);
  auto res = platform::http::Do(platform::Context::Background(), req);
  if (!res || res->status != want) {
    std::fprintf(stderr, "%s %s failed: %s\n", method.c_str(), url.c_str(),
                 res ? (std::to_string(res->status) + " " + res->body).c_str()
                     : res.error().Message().c_str());
    std::exit(1);
  }
  return res->body;
}
inline void Post(const std::string& url, const std::string& body) { Call("POST", url, body); }

// ProcessCPU: the CPU seconds (user + system) of a process so far.
inline double ProcessCPU(int pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Fields after the command name (which may hold blanks) start past ')'.
  std::istringstream in(all.substr(all.rfind(')') + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// Slotd runs the built service against the given controllers (a JSON list)
// and Redis, logging warnings only and reporting no telemetry; `extra` adds
// members to its configuration ("poll_interval_ms":50,...). SLOTD_BIN, when
// set, names another build of slotd to run (a before-and-after comparison).
class Slotd {
 public:
  Slotd(const std::string& redis_url, const std::string& controllers, const std::string& extra)
      : port_(testsupport::FreePort()) {
    testsupport::WriteFile(
        dir_.File("slotd.json"),
        fmt::format(R"({{"redis_url":"{}","api_host":"127.0.0.1","api_port":{},)"
                    R"("log_level":"warn","telemetry_enabled":false,{}"controllers":{}}})",
                    redis_url, port_, extra.empty() ? "" : extra + ",", controllers));
    const char* bin = std::getenv("SLOTD_BIN");
    proc_ = std::make_unique<testsupport::Process>(
        bin && *bin ? std::string(bin) : testsupport::BinaryPath("slotd"),
        std::vector<std::string>{},
        std::map<std::string, std::string>{{"APP_CONFIG", dir_.File("slotd.json")},
                                           {"TELEMETRY_STATE_FILE", dir_.File("telemetry.json")}});
    if (!testsupport::WaitForPort(port_)) {
      std::fprintf(stderr, "slotd did not start:\n%s\n", proc_->Output().c_str());
      std::exit(1);
    }
  }
  // One controller on 127.0.0.1 with units 1..units at `modbus_port`.
  Slotd(const std::string& redis_url, int modbus_port, int units, int poll_interval_ms)
      : Slotd(redis_url,
              fmt::format(R"([{{"ip":"127.0.0.1","port":{},"start_id":1,"end_id":{}}}])",
                          modbus_port, units),
              fmt::format(R"("poll_interval_ms":{})", poll_interval_ms)) {}

  int Port() const { return port_; }
  int Pid() const { return proc_->Pid(); }
  std::string URL(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }

 private:
  testsupport::TempDir dir_;
  int port_;
  std::unique_ptr<testsupport::Process> proc_;
};

}  // namespace slotd_bench
