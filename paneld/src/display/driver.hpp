#pragma once
// DisplayDriver: the display as the device kit sees it. A connection is one
// Modbus TCP client (unit 247, 2-second time-outs for connecting and for
// each exchange, closed after 60 s idle and reopened on the next request);
// a probe reads the brightness register. An operation that fails drops the
// connection, reconnects once and runs again ("modbus operation failed,
// reconnecting"); a failed reconnect reads "modbus reconnect %s failed: %w".
// The kit calls it only from the display's own worker.

#include <chrono>

#include "foundation/device/driver.hpp"
#include "paneld/src/config/config.hpp"
#include "paneld/src/display/registers.hpp"

namespace paneld::display {

struct DriverOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(2)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
};

// JoinHostPort writes "host:port", with brackets around an IPv6 host.
std::string JoinHostPort(const std::string& host, int64_t port);

// AsConn gives the display operations of a kit connection made by
// DisplayDriver.
Conn& AsConn(foundation::device::Connection& c);

class DisplayDriver : public foundation::device::Driver {
 public:
  explicit DisplayDriver(DriverOptions opts = {}) : opts_(opts) {}

  // settings: a config::Display. Errors: "modbus connect %s: %w".
  platform::Expected<std::unique_ptr<foundation::device::Connection>> Connect(
      const platform::Context& ctx, const std::string& key, const std::any& settings) override;
  platform::Expected<void> Probe(const platform::Context& ctx,
                                 foundation::device::Connection& c) override;

  bool RetryOnFreshConnection() const override { return true; }
  void OperationFailed(const std::string& key, const platform::Error& error) override;
  platform::Error ReconnectFailed(const std::string& key,
                                  const platform::Error& connect_error) override;

  const DriverOptions& Options() const { return opts_; }

 private:
  const DriverOptions opts_;
};

}  // namespace paneld::display
