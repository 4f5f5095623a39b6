/*
 * Starts the real program as a child process and talks to it over HTTP, so tests see what a client
 * would see. Most helpers go through Request, which turns a transport failure into a recorded test
 * failure and hands back an empty response. SendSwitch works on a raw connection instead, for
 * tests that must act while an answer is still pending. The constructor waits until the port
 * accepts connections, so a test can send its first request straight away.
 */
#pragma once
// A switchsim process on a free loopback port, and the requests the tests
// send to it.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/context.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/support.hpp"

namespace switchsim::testing {

class Board {
 public:
  explicit Board(std::vector<std::string> extra_args = {})
      : Board(testsupport::FreePort(), std::move(extra_args)) {}

  // A fixed port lets a test bring up a second board where an earlier one stood, as the reconnect
  // test does.
  Board(int port, std::vector<std::string> extra_args) : port_(port) {
    std::vector<std::string> args = {"-host", "127.0.0.1", "-port", std::to_string(port_)};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    proc_.emplace(testsupport::BinaryPath("switchsim"), args);
    if (!testsupport::WaitForPort(port_, std::chrono::seconds(20))) {
      // The failure is recorded but does not end the test, so requests sent afterwards will report
      // failures of their own.
      ADD_FAILURE() << "switchsim did not start:\n" << proc_->Output();
    }
  }

  int Port() const { return port_; }
  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  testsupport::Process& Proc() { return *proc_; }

  platform::http::ClientResponse Request(
      std::string method, std::string_view path, std::string body = {},
      std::optional<std::pair<std::string, std::string>> auth = std::nullopt,
      std::vector<std::pair<std::string, std::string>> headers = {},
      std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    platform::http::ClientRequest req;
    req.method = std::move(method);
    req.url = Url(path);
    req.body = std::move(body);
    req.basic_auth = std::move(auth);
    req.timeout = timeout;
    for (auto& [k, v] : headers) req.headers.Set(k, v);
    // Set after the caller's headers, so a request with a body goes out as JSON whatever type the
    // caller gave.
    if (!req.body.empty()) req.headers.Set("Content-Type", "application/json");
    auto r = platform::http::Do(platform::Context::Background(), req);
    if (!r) {
      ADD_FAILURE() << req.method << " " << req.url << ": " << r.error().Message();
      // A default response is returned, so the caller's own status check fails too and the test
      // carries on.
      return {};
    }
    return *r;
  }

  platform::http::ClientResponse Get(std::string_view path) const { return Request("GET", path); }

  // Switch sends the board's CGI request with the given credentials.
  platform::http::ClientResponse Switch(int64_t output, bool on, std::string user = "admin",
                                        std::string pass = "gravo") const {
    return Request("GET", "/protect/rb" + std::to_string(output) + (on ? "n" : "f") + ".cgi", {},
                   std::make_pair(std::move(user), std::move(pass)));
  }

  // SendSwitch sends the switch request on a connection of the caller's
  // and returns once the board has read it, so a test can act while the
  // request is known to be in the board's hands.
  std::unique_ptr<testsupport::RawConn> SendSwitch(int64_t output, bool on) const {
    auto c = std::make_unique<testsupport::RawConn>();
    EXPECT_TRUE(c->Connect(port_));
    EXPECT_TRUE(c->Send("GET /protect/rb" + std::to_string(output) + (on ? "n" : "f") +
                        ".cgi HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " +
                        platform::http::Base64Encode("admin:gravo") + "\r\n\r\n"));
    // Without this wait, a signal or a state query could overtake the request and the test would
    // prove nothing about a pending switch.
    EXPECT_TRUE(c->WaitServerRead()) << "the board never read the switch request";
    return c;
  }

  // Checks the status and the parse, and yields a default value if the body is not JSON.
  platform::json::Json GetJson(std::string_view path) const {
    auto r = Get(path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    auto j = platform::json::Parse(r.body);
    if (!j) {
      ADD_FAILURE() << path << ": " << j.error().Message() << ": " << r.body;
      return {};
    }
    return *j;
  }

  platform::json::Json State() const { return GetJson("/api/state"); }
  platform::json::Json Log() const { return GetJson("/api/log"); }

  platform::http::ClientResponse PostSettings(std::string body) const {
    return Request("POST", "/api/settings", std::move(body));
  }

 private:
  int port_;
  std::optional<testsupport::Process> proc_;
};

// The defaults match the program's own flag defaults, so they fit a board started without -user or
// -pass.
inline std::pair<std::string, std::string> Creds(std::string user = "admin",
                                                 std::string pass = "gravo") {
  return {std::move(user), std::move(pass)};
}

}  // namespace switchsim::testing
