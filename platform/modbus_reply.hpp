#pragma once
// The Modbus TCP client's reading of a device's answer without the network:
// delimiting the reply frame among the bytes received, telling a normal
// answer from an exception or a malformed one, and taking the payload of
// the two functions the client sends. The client's receive loop calls
// these; nothing here does I/O, so every byte a device may send can be fed
// to it directly.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace platform::modbus::reply {

inline constexpr size_t kHeader = 7;  // MBAP: transaction, protocol, length, unit
// The largest frame: the header and a PDU of at most 253 bytes.
inline constexpr size_t kMaxFrame = 260;
// The exception codes the protocol defines; a reply carrying another one is
// malformed.
inline constexpr uint8_t kMaxException = 11;

enum class Scan : uint8_t {
  kMore,     // the frame is not complete yet: receive more
  kSkip,     // a late answer to a broadcast: drop `size` bytes and scan again
  kReply,    // the reply to the request: `size` bytes
  kInvalid,  // a header no device in step sends: the connection is useless
};

struct Step {
  Scan scan = Scan::kMore;
  size_t size = 0;  // bytes of the whole frame (kSkip, kReply)
};

// Next looks at the bytes received so far (`got`, from the start of a
// frame) for the reply to the request with transaction `transaction`;
// `broadcast` is the transaction of an unanswered broadcast whose late
// answer may come first.
Step Next(std::span<const uint8_t> got, uint16_t transaction, std::optional<uint16_t> broadcast);

enum class Kind : uint8_t { kAnswer, kException, kInvalid };

struct Verdict {
  Kind kind = Kind::kInvalid;
  uint8_t exception = 0;  // the code (1..kMaxException) of an exception reply
};

// Classify judges the PDU of a whole reply (function code first) to a
// request of `function`.
Verdict Classify(std::span<const uint8_t> pdu, uint8_t function);

// ReadPayload takes the registers of a normal answer to Read Holding
// Registers for out.size() registers into out; false when the answer does
// not carry exactly that many (out is then left partly written or not).
bool ReadPayload(std::span<const uint8_t> pdu, std::span<uint16_t> out);

// WriteEcho: whether a normal answer to Write Multiple Registers echoes the
// request's start address and quantity.
bool WriteEcho(std::span<const uint8_t> pdu, uint16_t addr, size_t quantity);

}  // namespace platform::modbus::reply
