#pragma once
// Modbus TCP client for one device connection: Read Holding Registers
// (function 3) and Write Multiple Registers (function 16), unit identifier
// per request, a time limit per exchange, idle close and reopen.
//
// Client owns one TCP connection (a socket of its own). It opens lazily on
// first use and reopens by itself:
//  - after any failed exchange other than a well-formed exception reply the
//    connection is closed, because a reply that arrives after the time-out
//    would otherwise be read as the answer to the next request (the socket
//    stays one answer behind);
//  - after the connection carried no request for longer than the idle
//    time-out it is closed and a fresh one is opened for the next request.
// Nothing is retried here: a failed exchange is returned at once.
//
// Cost of one exchange: one send and, on a healthy link, one receive. The
// socket blocks with the response time-out as its kernel receive and send
// time-outs (set once per connection), Nagle is off, and the frames are
// built and parsed in place: the reads that a poller makes many thousands
// of times a second allocate nothing and ask no clock but a coarse one.
//
// Thread-safety: none. One Client belongs to one thread at a time; callers
// serialise access (a pool hands a client to one operation at a time).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace platform::modbus {

// Protocol limits of the two functions.
inline constexpr uint16_t kMaxReadQuantity = 125;
inline constexpr uint16_t kMaxWriteQuantity = 123;
// Unit identifier 0 addresses every unit behind a gateway; nobody answers.
inline constexpr uint8_t kBroadcastUnit = 0;

// The highest unit identifier of a single device. 248..254 are reserved and
// cannot be sent over TCP; 255 is the identifier of a directly attached
// device.
inline constexpr uint8_t kMaxUnit = 247;
inline constexpr uint8_t kDirectUnit = 255;
// Addressable: a request to this unit identifier can be sent.
inline constexpr bool Addressable(uint8_t unit) { return unit <= kMaxUnit || unit == kDirectUnit; }

// ExceptionName gives the protocol's name of an exception code in lower case
// ("illegal data address"), or "unknown exception" for codes it does not
// define.
const char* ExceptionName(uint8_t code);

struct ClientOptions {
  std::string host;  // IPv4 address or host name
  int port = 502;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(2)};
  // Limit for one request/reply exchange.
  std::chrono::milliseconds response_timeout{std::chrono::seconds(2)};
  // A connection idle for longer than this is closed and reopened on the
  // next request; zero keeps it open for ever.
  std::chrono::milliseconds idle_timeout{0};
};

class Client {
 public:
  explicit Client(ClientOptions opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connect opens the connection now (a no-op when already open). Errors read
  // "connect: Connection refused" or "connect: timed out after 2s"; callers
  // add the device address as context.
  Expected<void> Connect();
  void Close();
  bool IsOpen() const;
  // CloseIfIdle closes a connection idle for longer than the idle time-out;
  // true when it closed one. Requests do the same check themselves; this is
  // for owners that want idle sockets released without waiting for a request.
  bool CloseIfIdle();

  void SetResponseTimeout(std::chrono::milliseconds d);
  std::chrono::milliseconds ResponseTimeout() const { return opts_.response_timeout; }

  // ReadHoldingRegisters reads count (1..125) registers from addr.
  Expected<std::vector<uint16_t>> ReadHoldingRegisters(uint8_t unit, uint16_t addr, uint16_t count);
  // The same read into out (1..125 registers, out.size() of them), for
  // callers that keep one buffer for many reads.
  Expected<void> ReadHoldingRegisters(uint8_t unit, uint16_t addr, std::span<uint16_t> out);

  // WriteMultipleRegisters writes 1..123 registers from addr. To unit 0 (the
  // broadcast unit) the request is sent and not answered: success means it
  // left this host. A late answer to a broadcast (some gateways send one) is
  // discarded before the next exchange.
  Expected<void> WriteMultipleRegisters(uint8_t unit, uint16_t addr,
                                        std::span<const uint16_t> values);

  // The exception code of the last failed exchange when the device answered
  // with an exception, empty otherwise.
  std::optional<uint8_t> LastException() const { return last_exception_; }
  // "host:port" as configured.
  std::string Address() const;
  // How many times a connection was opened (for tests and diagnostics).
  uint64_t Opens() const { return opens_; }

 private:
  Expected<void> Ensure();
  Expected<void> Prepare(uint8_t unit);
  // Exchange sends the request PDU to unit and leaves the reply PDU in
  // reply_ (reply_len_ bytes); a reply that is an exception or malformed
  // is an error.
  Expected<void> Exchange(uint8_t unit, const uint8_t* pdu, size_t len);
  Expected<void> SendFrame(uint8_t unit, const uint8_t* pdu, size_t len);
  Expected<void> ReceiveReply(uint8_t function);
  void Flush();
  Error Failed(int err);
  Error Invalid();
  void ApplyTimeout(std::chrono::milliseconds d);
  void Touch();

  ClientOptions opts_;
  int fd_ = -1;
  uint16_t tid_ = 0;
  // The transaction of the last broadcast: a gateway's answer to it is
  // skipped when it turns up before the next reply.
  std::optional<uint16_t> broadcast_tid_;
  // The frame being sent or received: MBAP header (7) + PDU (at most 253).
  uint8_t frame_[260] = {};
  size_t reply_len_ = 0;  // PDU bytes of the reply, in frame_ from byte 7
  std::span<const uint8_t> Reply() const { return {frame_ + 7, reply_len_}; }
  std::chrono::steady_clock::time_point last_use_{};
  std::optional<uint8_t> last_exception_;
  bool stale_reply_possible_ = false;
  uint64_t opens_ = 0;
};

}  // namespace platform::modbus
