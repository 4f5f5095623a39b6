#pragma once
// Client switches relay board outputs over the boards' HTTP interface
// (GET /protect/rb<N>n.cgi or rb<N>f.cgi with Basic authentication) and
// probes boards for reachability (GET /).
//
// Owns one lock and one kept-open connection per board address, created on
// first use and never removed: switch requests to one board are strictly
// sequential and reuse the board's connection (HTTP keep-alive), requests to
// different boards run in parallel. Pings take no lock. Every failed exchange
// is returned to the caller and reported once through the error hook; the
// client neither retries nor logs. Thread-safe.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/context.hpp"
#include "platform/error.hpp"

namespace towerd::relay {

using platform::Context;
using platform::Expected;

class Client {
 public:
  // timeout bounds one whole exchange (connect, request, headers, body).
  explicit Client(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  // SetOnError installs the hook called once per failed exchange; set it
  // before the client is shared.
  void SetOnError(std::function<void()> hook) { on_error_ = std::move(hook); }

  // SetOutput switches one output. Errors: "relay %s output %d: %w" for
  // transport failures, "relay %s output %d: status %d" for any answer but 200.
  Expected<void> SetOutput(const Context& ctx, const std::string& addr, int64_t output, bool on,
                           const std::string& user, const std::string& pass);

  // Ping returns the time until the answer's headers arrived; any status
  // below 500 counts as reachable ("relay %s: ping status %d" otherwise).
  Expected<std::chrono::nanoseconds> Ping(const Context& ctx, const std::string& addr);

  // SwitchURL / PingURL: the URLs for a board address.
  static std::string SwitchURL(const std::string& addr, int64_t output, bool on);
  static std::string PingURL(const std::string& addr);

 private:
  struct Board;  // the board's lock and its kept-open connection
  std::shared_ptr<Board> board(const std::string& addr);
  void failed() const {
    if (on_error_) on_error_();
  }

  std::chrono::milliseconds timeout_;
  std::function<void()> on_error_;
  std::mutex mu_;  // guards boards_
  std::map<std::string, std::shared_ptr<Board>> boards_;
};

}  // namespace towerd::relay
