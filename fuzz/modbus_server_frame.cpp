// The Modbus TCP server core as a client's bytes reach it: the first byte
// picks the server options (strict, lenient as the emulators', or between),
// the rest is the byte stream, delimited and answered frame by frame exactly
// as a connection does. Every answer must be a well-formed frame.

#include <array>
#include <cstring>
#include <memory>

#include "fuzz/target.hpp"
#include "platform/modbus_frame.hpp"

namespace {

using namespace platform::modbus;

// Registers: a bank of 512 with holes that answer exceptions, as the
// emulators' maps do.
class Bank : public Device {
 public:
  std::expected<std::vector<uint16_t>, Exception> ReadHoldingRegisters(const RequestInfo&,
                                                                       uint16_t addr,
                                                                       uint16_t count) override {
    if (size_t(addr) + count > regs_.size()) return std::unexpected(Exception::kIllegalDataAddress);
    return std::vector<uint16_t>(regs_.begin() + addr, regs_.begin() + addr + count);
  }
  std::expected<void, Exception> WriteMultipleRegisters(const RequestInfo&, uint16_t addr,
                                                        std::span<const uint16_t> values) override {
    if (size_t(addr) + values.size() > regs_.size())
      return std::unexpected(Exception::kIllegalDataAddress);
    if (addr == 7) return std::unexpected(Exception::kServerDeviceBusy);
    std::copy(values.begin(), values.end(), regs_.begin() + addr);
    return {};
  }

 private:
  std::array<uint16_t, 512> regs_{};
};

// Each bit of the first byte turns one option its lenient way, as the
// emulators set them; the top bits pick the length limit, also past what
// the connection's buffer holds.
ServerOptions OptionsFrom(uint8_t b) {
  ServerOptions o;
  o.check_protocol_id = !(b & 1);
  o.skip_short_frames = b & 2;
  o.exact_pdu_length = !(b & 4);
  o.broadcast_unit0 = !(b & 8);
  if (b & 16) {
    o.min_write_quantity = 0;
    o.max_write_quantity = 127;
  }
  static constexpr uint16_t kLimits[] = {254, 1 + 1 + 2 + 2 + 1 + 2 * 127, 1, 0xFFFF};
  o.max_length = kLimits[b >> 6];
  return o;
}

}  // namespace

FUZZ_TARGET(modbus_server_frame) {
  if (data.empty()) return;
  const ServerOptions opts = OptionsFrom(uint8_t(data[0]));
  data.remove_prefix(1);
  Bank bank;
  std::string remote = "127.0.0.1:1";
  std::vector<uint8_t> answer;
  std::vector<uint16_t> values;
  // The connection's buffer: filled from the stream, at most kBufSize bytes.
  std::array<uint8_t, frame::kBufSize> buf{};
  size_t have = 0;
  for (;;) {
    auto fill = [&](size_t n) {
      FUZZ_CHECK(n <= buf.size());  // a frame the buffer cannot hold never completes
      size_t take = std::min(n - std::min(n, have), data.size());
      std::memcpy(buf.data() + have, data.data(), take);
      data.remove_prefix(take);
      have += take;
      return have >= n;
    };
    if (!fill(frame::kHeader)) break;
    auto head = frame::ReadHeader(buf.data(), opts);
    if (!head) break;  // the connection closes
    FUZZ_CHECK(head->total >= frame::kHeader);
    if (!fill(head->total)) break;
    if (head->length >= 2) {
      std::span<const uint8_t> pdu(buf.data() + frame::kHeader, head->length - 1);
      RequestInfo info{head->transaction, head->unit, pdu[0], &remote};
      bool send = frame::Answer(bank, opts, info, std::nullopt, pdu, answer, values);
      if (send) {
        FUZZ_CHECK(answer.size() >= frame::kHeader + 2 && answer.size() <= 7 + 2 + 2 * 127);
        FUZZ_CHECK(size_t(answer[4] << 8 | answer[5]) == answer.size() - 6);
        FUZZ_CHECK((answer[7] & 0x7F) == (pdu[0] & 0x7F));
      }
    }
    std::memmove(buf.data(), buf.data() + head->total, have - head->total);
    have -= head->total;
  }
}
