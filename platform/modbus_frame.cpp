/*
 * Delimits incoming Modbus TCP frames and builds the replies to them, without I/O. ReadHeader
 * turns the 7 header bytes into a total size, so the caller knows how much to read before passing
 * the PDU to Answer. Answer reserves header space in the output, lets a function-specific helper
 * or SetException append the body, and fills in the header last, once the length is known. The
 * buffers belong to the caller and are reused between requests.
 */
#include "platform/modbus_frame.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace platform::modbus::frame {

namespace {

uint16_t Be16(const uint8_t* p) { return uint16_t(uint16_t(p[0]) << 8 | p[1]); }
void PutBe16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

// Cuts the answer back to the reserved header, so anything already appended is dropped. The high
// bit marks the exception: function 3 is answered as 0x83.
void SetException(std::vector<uint8_t>& answer, uint8_t fc, uint8_t code) {
  answer.resize(kHeader);
  answer.push_back(uint8_t(fc | 0x80));
  answer.push_back(code);
}

void ReadRegisters(Device& device, const ServerOptions& opts, const RequestInfo& info,
                   std::span<const uint8_t> pdu, std::vector<uint8_t>& answer) {
  constexpr uint8_t kIllegalValue = uint8_t(Exception::kIllegalDataValue);
  // The size test must come first, as the address and quantity are read from bytes 1 to 4.
  if (pdu.size() < 5 || (opts.exact_pdu_length && pdu.size() != 5))
    return SetException(answer, 3, kIllegalValue);
  uint16_t addr = Be16(&pdu[1]), qty = Be16(&pdu[3]);
  // The answer's byte count is one byte: 127 registers at most.
  if (qty < 1 || qty > std::min<uint16_t>(opts.max_read_quantity, 127))
    return SetException(answer, 3, kIllegalValue);
  auto r = device.ReadHoldingRegisters(info, addr, qty);
  if (!r) return SetException(answer, 3, uint8_t(r.error()));
  // The byte count sent is derived from qty, so a device result of another size would contradict
  // it.
  if (r->size() != qty) return SetException(answer, 3, uint8_t(Exception::kServerDeviceFailure));
  answer.push_back(3);
  answer.push_back(uint8_t(2 * qty));
  for (uint16_t v : *r) PutBe16(answer, v);
}

void WriteRegisters(Device& device, const ServerOptions& opts, const RequestInfo& info,
                    std::span<const uint8_t> pdu, std::vector<uint8_t>& answer,
                    std::vector<uint16_t>& values) {
  constexpr uint8_t kIllegalValue = uint8_t(Exception::kIllegalDataValue);
  if (pdu.size() < 6) return SetException(answer, 16, kIllegalValue);
  uint16_t addr = Be16(&pdu[1]), qty = Be16(&pdu[3]);
  size_t bytes = pdu[5];
  if (qty < opts.min_write_quantity || qty > opts.max_write_quantity)
    return SetException(answer, 16, kIllegalValue);
  // Byte count and quantity must agree: 2 registers need bytes == 4 and a PDU of at least 10. The
  // subtraction cannot wrap, since shorter PDUs were rejected above.
  if (bytes != 2 * size_t(qty) || pdu.size() - 6 < bytes)
    return SetException(answer, 16, kIllegalValue);
  if (opts.exact_pdu_length && pdu.size() - 6 != bytes)
    return SetException(answer, 16, kIllegalValue);
  // Quantity 0 gets here only if min_write_quantity is 0; it is echoed as a success without
  // calling the device.
  if (qty > 0) {
    values.resize(qty);
    for (size_t i = 0; i < qty; ++i) values[i] = Be16(&pdu[6 + 2 * i]);
    auto r = device.WriteMultipleRegisters(info, addr, values);
    if (!r) return SetException(answer, 16, uint8_t(r.error()));
  }
  answer.push_back(16);
  PutBe16(answer, addr);
  PutBe16(answer, qty);
}

}  // namespace

Expected<Header> ReadHeader(const uint8_t* h, const ServerOptions& opts) {
  // A frame longer than the read buffer could never complete: the read would
  // ask for no bytes and come back at once, for ever.
  constexpr uint16_t kBufferLimit = uint16_t(kBufSize - kHeader + 1);
  // The largest limit is 1024 - 7 + 1 = 1018, which gives a total of 6 + 1018 = 1024, exactly the
  // buffer.
  const uint16_t max_len = std::clamp<uint16_t>(opts.max_length, 2, kBufferLimit);
  Header out{Be16(h), h[6], Be16(h + 4), 0};
  uint16_t proto = Be16(h + 2);
  if (opts.check_protocol_id && proto != 0)
    return Fail(fmt::format("protocol identifier {}", proto));
  if (out.length < 2 && !opts.skip_short_frames)
    return Fail(fmt::format("length {} too short", out.length));
  if (out.length > max_len) return Fail(fmt::format("length {} over {}", out.length, max_len));
  // Length 0 carries not even the unit identifier already read: the header
  // alone is dropped.
  out.total = out.length == 0 ? kHeader : kHeader - 1 + out.length;
  return out;
}

bool Answer(Device& device, const ServerOptions& opts, const RequestInfo& info,
            const std::optional<Exception>& exception, std::span<const uint8_t> pdu,
            std::vector<uint8_t>& answer, std::vector<uint16_t>& values) {
  const uint8_t fc = pdu[0];
  const bool broadcast = opts.broadcast_unit0 && info.unit == 0;
  answer.assign(kHeader, 0);
  if (exception) {
    SetException(answer, fc, uint8_t(*exception));
  } else if (fc == 3) {
    if (broadcast) return false;  // nobody answers a broadcast read
    ReadRegisters(device, opts, info, pdu, answer);
  } else if (fc == 16) {
    WriteRegisters(device, opts, info, pdu, answer, values);
  } else {
    SetException(answer, fc, uint8_t(Exception::kIllegalFunction));
  }
  // A broadcast write has already reached the device here; only its reply, exception or not, is
  // withheld.
  if (broadcast) return false;
  // The length field counts the unit identifier and the PDU: reading 2 registers gives 13 bytes in
  // all, so 7.
  size_t len = answer.size() - kHeader + 1;
  uint8_t* h = answer.data();
  h[0] = uint8_t(info.transaction >> 8);
  h[1] = uint8_t(info.transaction);
  h[2] = h[3] = 0;
  h[4] = uint8_t(len >> 8);
  h[5] = uint8_t(len);
  h[6] = info.unit;
  return true;
}

}  // namespace platform::modbus::frame
