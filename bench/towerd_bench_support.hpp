/*
 * Carries a towerd measurement from start to figure. Boards come up first, because each Addr()
 * goes into the relay list that Service writes to its configuration file before it launches
 * towerd. Requests then go through Call to Service::Url, and the durations around them pass
 * through Millis into Pct. Board and Service each own their process, so they must outlive the
 * requests made to them.
 */
#pragma once
// What the towerd benchmarks share: timing helpers, one HTTP call that
// ends the run on a transport failure, and a switchsim board on a free
// loopback port, towerd on a configuration document.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http_client.hpp"
#include "tests/support/support.hpp"

namespace towerd_bench {

using Clock = std::chrono::steady_clock;
using platform::Context;

inline double Millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Takes a copy, so the caller's order survives the sort; v must not be empty. The index is p times
// the size, rounded down: four figures at 0.5 give index 2, the third smallest, with no averaging.
inline double Pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  // The cap keeps p = 1 on the last element.
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// Returns whatever status the server sent, error statuses included, so a caller that cares must
// compare it.
inline int Call(const std::string& method, const std::string& url, const std::string& body = {},
                std::optional<std::pair<std::string, std::string>> auth = std::nullopt) {
  platform::http::ClientRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  req.basic_auth = std::move(auth);
  if (!body.empty()) req.headers.Set("Content-Type", "application/json");
  req.timeout = std::chrono::seconds(60);
  auto res = platform::http::Do(Context::Background(), req);
  if (!res) {
    std::fprintf(stderr, "%s %s: %s\n", method.c_str(), url.c_str(), res.error().Message().c_str());
    std::exit(1);
  }
  return res->status;
}

struct Board {
  int port = testsupport::FreePort();
  std::unique_ptr<testsupport::Process> proc;
  Board() {
    // 32 outputs cover the scale benchmark's ten lighthouses of two colours, which use outputs 0
    // to 19.
    proc = std::make_unique<testsupport::Process>(
        testsupport::BinaryPath("switchsim"),
        std::vector<std::string>{"-host", "127.0.0.1", "-port", std::to_string(port), "-outputs",
                                 "32"});
    testsupport::WaitForPort(port, std::chrono::seconds(20));
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }
};

// Service runs towerd on a configuration document: `settings` are JSON
// members (without braces) put before the relay list.
struct Service {
  testsupport::TempDir dir;
  int port = testsupport::FreePort();
  // Declared last, so it is destroyed before dir, which holds its files.
  std::unique_ptr<testsupport::Process> proc;
  Service(const std::string& redis_url, const std::string& settings, const std::string& relays) {
    // Commas stand on both sides of settings, so an empty string would make the JSON invalid.
    testsupport::WriteFile(dir.File("c.json"),
                           R"({"telemetry_enabled":false,"log_level":"error",)" + settings +
                               R"(,"relays":)" + relays + "}");
    proc = std::make_unique<testsupport::Process>(
        testsupport::BinaryPath("towerd"),
        std::vector<std::string>{"-host", "127.0.0.1", "-port", std::to_string(port)},
        std::map<std::string, std::string>{{"APP_CONFIG", dir.File("c.json")},
                                           {"REDIS_URL", redis_url},
                                           {"API_HOST", "127.0.0.1"},
                                           {"TELEMETRY_STATE_FILE", dir.File("t.json")}});
    testsupport::WaitForPort(port, std::chrono::seconds(30));
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
};

}  // namespace towerd_bench
