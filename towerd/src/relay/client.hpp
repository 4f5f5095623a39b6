#pragma once
// Client speaks the relay boards' HTTP interface: it switches outputs (GET
// /protect/rb<N>n.cgi or rb<N>f.cgi with Basic authentication) and probes
// boards for reachability (GET /).
//
// Switching and the monitor's probe run on a board's Connection, the
// kept-open HTTP connection that the board's worker owns: one request at a
// time per board, because only that worker uses it. Ping opens a connection
// of its own (the ping route, which may overlap a switch). Every failed
// exchange is returned to the caller and reported once through the error
// hook; the client neither retries nor logs. Thread-safe; a Connection is
// not (its worker serialises it).

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "foundation/device/driver.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/http_client.hpp"

namespace towerd::relay {

using platform::Context;
using platform::Expected;

// Connection: one board's kept-open HTTP connection.
class Connection : public foundation::device::Connection {
 public:
  explicit Connection(std::string addr) : addr_(std::move(addr)) {}
  const std::string& Addr() const { return addr_; }
  platform::http::Session& Session() { return session_; }

 private:
  std::string addr_;
  platform::http::Session session_;
};

class Client {
 public:
  // timeout bounds one whole exchange (connect, request, headers, body).
  explicit Client(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  // SetOnError installs the hook called once per failed exchange; set it
  // before the client is shared.
  void SetOnError(std::function<void()> hook) { on_error_ = std::move(hook); }

  // SetOutput switches one output on the board's connection. Errors: "relay
  // %s output %d: %w" for transport failures, "relay %s output %d: status
  // %d" for any answer but 200. answered (when given) tells whether the
  // board answered at all, so a caller can tell a refusal from a board that
  // does not answer.
  Expected<void> SetOutput(const Context& ctx, Connection& conn, int64_t output, bool on,
                           const std::string& user, const std::string& pass,
                           bool* answered = nullptr);

  // Probe and Ping return the time until the answer arrived; any status
  // below 500 counts as reachable ("relay %s: ping status %d" otherwise).
  // Probe uses the board's connection, Ping a connection of its own.
  Expected<std::chrono::nanoseconds> Probe(const Context& ctx, Connection& conn);
  Expected<std::chrono::nanoseconds> Ping(const Context& ctx, const std::string& addr);

  // SwitchURL / PingURL: the URLs for a board address.
  static std::string SwitchURL(const std::string& addr, int64_t output, bool on);
  static std::string PingURL(const std::string& addr);

 private:
  Expected<std::chrono::nanoseconds> ping(const Context& ctx, const std::string& addr,
                                          platform::http::Session* session);
  void failed() const {
    if (on_error_) on_error_();
  }

  std::chrono::milliseconds timeout_;
  std::function<void()> on_error_;
};

// Driver lets the device kit connect to and probe boards; the key of a
// board is its address.
class Driver : public foundation::device::Driver {
 public:
  explicit Driver(Client& client) : client_(client) {}
  platform::Expected<std::unique_ptr<foundation::device::Connection>> Connect(
      const platform::Context& ctx, const std::string& key, const std::any& settings) override;
  platform::Expected<void> Probe(const platform::Context& ctx,
                                 foundation::device::Connection& c) override;

 private:
  Client& client_;
};

}  // namespace towerd::relay
