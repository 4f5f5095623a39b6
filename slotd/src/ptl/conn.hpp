#pragma once
// Conn: one open Modbus TCP connection to a controller. Reads and writes
// registers of the units behind it, addressed by unit ID, and reads a unit's
// identity texts. Serves one request at a time; the pool hands a Conn to one
// operation at a time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace platform::modbus {
class Client;
}

namespace slotd::ptl {

// Where a controller listens, and the type of its units (what a demo
// connection answers for the device-type register).
struct Endpoint {
  std::string ip;
  int64_t port = 502;
  std::string device_type;
};

// A connection carrying no request for this long is closed and opened again
// with the next request.
inline constexpr std::chrono::seconds kIdleTimeout{60};
// A broadcast is never answered; this bounds how long a send may take.
inline constexpr std::chrono::milliseconds kBroadcastTimeout{300};

// What ReadVersion found. On a failure of the second read the first two
// texts are kept and `error` is set.
struct VersionInfo {
  std::string timestamp;
  std::string uid;
  std::string version;
  std::optional<platform::Error> error;
};

class Conn {
 public:
  // Connect opens the connection at once; the time-out bounds the connect
  // and every later request-and-reply exchange.
  static platform::Expected<std::unique_ptr<Conn>> Connect(
      std::chrono::milliseconds timeout, const Endpoint& controller,
      std::chrono::milliseconds idle_timeout = kIdleTimeout);
  // Demo: a connection to no device, for demo mode. Writes land in a register
  // image of the controller's units and reads answer from it (the
  // device-type register answers the endpoint's type until written), so
  // everything above the connection works as it does with real units.
  static std::unique_ptr<Conn> Demo(const Endpoint& controller);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  const std::string& IP() const { return ip_; }

  platform::Expected<std::vector<uint16_t>> ReadRegisters(uint8_t unit, uint16_t address,
                                                          uint16_t count);
  // ReadInto reads out.size() registers into out, allocating nothing.
  platform::Expected<void> ReadInto(uint8_t unit, uint16_t address, std::span<uint16_t> out);
  // WriteRegisters to unit 0 is a broadcast: it is sent with a short limit,
  // no answer is awaited and it reports success whatever happened.
  platform::Expected<void> WriteRegisters(uint8_t unit, uint16_t address,
                                          std::span<const uint16_t> values);
  VersionInfo ReadVersion(uint8_t unit);

  void Close();
  // CloseIfIdle closes the transport when it carried no request for the idle
  // time-out; true when it did (or it was closed already).
  bool CloseIfIdle();

 private:
  struct Image;
  Conn(std::string ip, std::unique_ptr<platform::modbus::Client> client,
       std::unique_ptr<Image> image = nullptr);
  std::string ip_;
  std::unique_ptr<platform::modbus::Client> client_;  // none for a demo connection
  std::unique_ptr<Image> image_;                      // only for a demo connection
};

}  // namespace slotd::ptl
