#pragma once
// Driver: the part of a device service that knows the hardware (a display
// spoken to over Modbus, a relay board over HTTP) and nothing else: no
// Redis, no routes, no other devices. The device kit calls it only from a
// job on the device's own worker, so a driver's connection is used by one
// thread at a time and needs no lock of its own.
//
// What a service does with a device beyond connecting and probing (writing
// a state, reading information) is an operation on the driver's Connection,
// run through Device::WithConn.

#include <any>
#include <memory>
#include <string>

#include "platform/context.hpp"
#include "platform/error.hpp"

namespace foundation::device {

// Connection: one open connection to one device, as the driver made it.
class Connection {
 public:
  virtual ~Connection() = default;
};

class Driver {
 public:
  virtual ~Driver() = default;

  // Connect opens a connection to the device `key` with the settings it was
  // registered with (the service's own record, held in a std::any).
  virtual platform::Expected<std::unique_ptr<Connection>> Connect(const platform::Context& ctx,
                                                                  const std::string& key,
                                                                  const std::any& settings) = 0;

  // Probe is one cheap exchange that tells whether the device answers.
  virtual platform::Expected<void> Probe(const platform::Context& ctx, Connection& c) = 0;

  // Reconnect policy of WithConn. An operation that failed on a connection
  // always drops it (a late answer would leave the next exchange one reply
  // behind). With RetryOnFreshConnection the operation is then run once more
  // on a new connection; OperationFailed is told first (to log it), and a
  // failed reconnect is reported as ReconnectFailed's error.
  virtual bool RetryOnFreshConnection() const { return false; }
  virtual void OperationFailed(const std::string& /*key*/, const platform::Error& /*error*/) {}
  virtual platform::Error ReconnectFailed(const std::string& /*key*/,
                                          const platform::Error& connect_error) {
    return connect_error;
  }
};

}  // namespace foundation::device
