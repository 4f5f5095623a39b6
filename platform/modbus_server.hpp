#pragma once
// Modbus TCP server core shared by the device emulators: the listener, one
// task per connection, MBAP framing, decoding and validation of Read Holding
// Registers (3) and Write Multiple Registers (16). The emulated device only
// supplies a Device: what a register read returns, what a write does, and
// optionally a delay, an injected exception or silence per request.
//
// Every frame is untrusted. Malformed requests get the protocol's exception;
// a frame that cannot be delimited (bad length, foreign protocol, a peer that
// stalls mid-frame) closes that connection only. Nothing here exposes Asio.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/context.hpp"
#include "platform/error.hpp"

namespace platform::modbus {

// Exception codes a Device may answer with.
enum class Exception : uint8_t {
  kIllegalFunction = 1,
  kIllegalDataAddress = 2,
  kIllegalDataValue = 3,
  kServerDeviceFailure = 4,
  kServerDeviceBusy = 6,
  kGatewayPathUnavailable = 10,
  kGatewayTargetFailed = 11,
};

// What the server knows of a request when it asks the device.
struct RequestInfo {
  uint16_t transaction = 0;
  uint8_t unit = 0;
  uint8_t function = 0;
  const std::string* remote = nullptr;  // peer address "ip:port"; valid during the call
};

// Admission decides what happens to a request before it is decoded.
struct Admission {
  std::chrono::milliseconds delay{0};  // wait this long before answering
  std::optional<Exception> exception;  // answer this instead of serving
  bool silent = false;                 // serve nothing, answer nothing
};

// Device is the emulated device. Calls come from the server's I/O threads:
// the requests of one connection one at a time and in order, those of
// different connections possibly at the same time. Implementations lock their
// state themselves (a web page usually shares it too). Calls must not block:
// they hold up every connection of that I/O thread. A response delay belongs
// in Admit, where it is a timer. An exception thrown by a call closes that
// connection and is logged.
class Device {
 public:
  virtual ~Device() = default;
  virtual Admission Admit(const RequestInfo&) { return {}; }
  virtual std::expected<std::vector<uint16_t>, Exception> ReadHoldingRegisters(
      const RequestInfo& req, uint16_t addr, uint16_t count) = 0;
  virtual std::expected<void, Exception> WriteMultipleRegisters(
      const RequestInfo& req, uint16_t addr, std::span<const uint16_t> values) = 0;
};

struct ServerOptions {
  // Frames whose protocol identifier is not 0 close the connection; when
  // false the field is not examined and answers carry 0.
  bool check_protocol_id = true;
  // A length field of 0 or 1 cannot hold a request. Strict: close the
  // connection. Lenient: skip the header (0) or the empty frame (1) and read
  // on, without answering.
  bool skip_short_frames = false;
  // Largest acceptable length field (unit identifier + PDU). The protocol's
  // limit is 254; anything longer closes the connection.
  uint16_t max_length = 254;
  // Quantity limits. The read limits are the protocol's; the write limits
  // may be widened by a device that wants to accept everything a byte count
  // can describe (0..127).
  uint16_t max_read_quantity = 125;
  uint16_t min_write_quantity = 1;
  uint16_t max_write_quantity = 123;
  // Strict PDUs are exactly as long as their fields; lenient ones may carry
  // trailing bytes, which are ignored.
  bool exact_pdu_length = true;
  // Unit 0 is the broadcast unit: writes are served, nothing is answered.
  bool broadcast_unit0 = true;
  // A frame must be complete this long after its first byte arrives; a peer
  // that stalls mid-frame is closed. Between frames there is no limit unless
  // idle_timeout is set.
  std::chrono::milliseconds frame_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds idle_timeout{0};
  // Connections beyond this are accepted and closed at once.
  size_t max_connections = 256;
  // Threads that serve connections, the one calling Serve included; each
  // connection stays on one of them. 0: two per processor core, 2 to 8.
  size_t io_threads = 0;
};

class Server {
 public:
  explicit Server(std::shared_ptr<Device> device, ServerOptions opts = {});
  ~Server();  // stops and joins
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listen binds host:port; an empty host means every address, port 0 picks
  // a free one. Error: "listen tcp :502: bind: Address already in use".
  Expected<void> Listen(const std::string& host, int port);
  int Port() const;
  // Serve accepts and serves until ctx ends or Stop is called, then closes
  // the listener and every connection and returns once all of them are gone
  // and the extra I/O threads it started have ended. A stop is success.
  Expected<void> Serve(const Context& ctx);
  // Stop may be called from any thread, also before Serve.
  void Stop();
  // Open client connections right now.
  size_t Connections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::modbus
