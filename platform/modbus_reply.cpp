#include "platform/modbus_reply.hpp"

namespace platform::modbus::reply {

Step Next(std::span<const uint8_t> got, uint16_t transaction, std::optional<uint16_t> broadcast) {
  if (got.size() < kHeader) return {};
  const size_t len = size_t(got[4]) << 8 | got[5];
  // The length counts the unit identifier and the PDU: a function code at
  // least, and never more than the largest frame holds.
  if (len < 2 || len > kMaxFrame - kHeader + 1 || got[2] != 0 || got[3] != 0)
    return {Scan::kInvalid};
  const size_t size = kHeader - 1 + len;
  if (got.size() < size) return {};
  const uint16_t tid = uint16_t(got[0] << 8 | got[1]);
  if (broadcast && tid == *broadcast && tid != transaction) return {Scan::kSkip, size};
  // An answer to another request means the connection is out of step.
  if (tid != transaction) return {Scan::kInvalid};
  return {Scan::kReply, size};
}

Verdict Classify(std::span<const uint8_t> pdu, uint8_t function) {
  if (pdu.empty()) return {};
  if (pdu[0] == (function | 0x80) && pdu.size() == 2) {
    const uint8_t code = pdu[1];
    if (code < 1 || code > kMaxException) return {};
    return {Kind::kException, code};
  }
  if (pdu[0] != function) return {};
  return {Kind::kAnswer};
}

bool ReadPayload(std::span<const uint8_t> pdu, std::span<uint16_t> out) {
  const size_t count = out.size();
  if (pdu.size() != 2 + 2 * count || pdu[1] != 2 * count) return false;
  for (size_t i = 0; i < count; ++i) out[i] = uint16_t(pdu[2 + 2 * i] << 8 | pdu[3 + 2 * i]);
  return true;
}

bool WriteEcho(std::span<const uint8_t> pdu, uint16_t addr, size_t quantity) {
  return pdu.size() == 5 && pdu[1] == uint8_t(addr >> 8) && pdu[2] == uint8_t(addr) &&
         pdu[3] == 0 && pdu[4] == uint8_t(quantity);
}

}  // namespace platform::modbus::reply
