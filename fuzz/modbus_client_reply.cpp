// The Modbus TCP client's reading of a device's answer: the first bytes pick
// the request the client sent (read or write, quantity, address, its
// transaction, a broadcast still unanswered) and how the answer arrives in
// pieces; the rest is what the device sends, scanned and judged exactly as
// the client's receive loop does. Then, as a differential check, the
// server's own frame code answers the same request and the client must
// read back what that server holds.

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "fuzz/target.hpp"
#include "platform/modbus_client.hpp"
#include "platform/modbus_frame.hpp"
#include "platform/modbus_reply.hpp"

namespace {

using namespace platform::modbus;

struct Request {
  bool write = false;
  uint16_t addr = 0;
  uint16_t quantity = 1;
  uint16_t transaction = 0;
  std::optional<uint16_t> broadcast;
  size_t piece = 1;  // bytes each receive takes at most
};

Request RequestFrom(std::string_view& data) {
  Request r;
  if (data.size() < 7) return r;
  const auto b = [&](size_t i) { return uint8_t(data[i]); };
  r.write = b(0) & 1;
  r.quantity = uint16_t(1 + b(1) % (r.write ? kMaxWriteQuantity : kMaxReadQuantity));
  r.addr = uint16_t(b(2) << 8 | b(3));
  r.transaction = uint16_t(b(4) << 8 | b(5));
  if (b(0) & 2) r.broadcast = uint16_t(r.transaction - 1 - (b(0) >> 4));
  r.piece = 1 + b(6) % reply::kMaxFrame;
  data.remove_prefix(7);
  return r;
}

// What the client makes of one whole reply PDU to the request.
void Judge(const Request& req, std::span<const uint8_t> pdu) {
  const uint8_t function = req.write ? 16 : 3;
  const reply::Verdict v = reply::Classify(pdu, function);
  if (v.kind == reply::Kind::kException) {
    FUZZ_CHECK(pdu.size() == 2 && pdu[0] == (function | 0x80));
    FUZZ_CHECK(v.exception >= 1 && v.exception <= reply::kMaxException);
    return;
  }
  if (v.kind != reply::Kind::kAnswer) return;
  FUZZ_CHECK(pdu[0] == function);
  if (req.write) {
    if (reply::WriteEcho(pdu, req.addr, req.quantity)) FUZZ_CHECK(pdu.size() == 5);
    return;
  }
  std::array<uint16_t, kMaxReadQuantity> out{};
  if (reply::ReadPayload(pdu, std::span(out).first(req.quantity)))
    FUZZ_CHECK(pdu.size() == 2 + 2 * size_t(req.quantity));
}

// The receive loop: bytes arrive in pieces into the client's frame buffer
// until the reply is whole, the header is refused or the device stops.
void Receive(Request req, std::string_view stream) {
  std::array<uint8_t, reply::kMaxFrame> frame{};
  size_t got = 0;
  for (;;) {
    const reply::Step step =
        reply::Next(std::span<const uint8_t>(frame.data(), got), req.transaction, req.broadcast);
    if (step.scan == reply::Scan::kInvalid) return;
    if (step.scan == reply::Scan::kMore) {
      // A full buffer always holds a whole frame: the client never asks
      // the socket for 0 bytes.
      FUZZ_CHECK(got < frame.size());
      const size_t take = std::min({req.piece, frame.size() - got, stream.size()});
      if (take == 0) return;  // the device went quiet: the time-out ends it
      std::memcpy(frame.data() + got, stream.data(), take);
      stream.remove_prefix(take);
      got += take;
      continue;
    }
    FUZZ_CHECK(step.size > reply::kHeader && step.size <= got);
    if (step.scan == reply::Scan::kSkip) {
      FUZZ_CHECK(req.broadcast.has_value());
      std::memmove(frame.data(), frame.data() + step.size, got - step.size);
      got -= step.size;
      req.broadcast.reset();
      continue;
    }
    FUZZ_CHECK(uint16_t(frame[0] << 8 | frame[1]) == req.transaction);
    Judge(req, std::span<const uint8_t>(frame.data() + reply::kHeader, step.size - reply::kHeader));
    return;
  }
}

// A device of 64K registers whose values follow from the input, refusing
// some addresses; it keeps the last write.
class Bank : public Device {
 public:
  explicit Bank(std::string_view fill) : fill_(fill) {}
  uint16_t At(size_t i) const {
    return fill_.empty() ? uint16_t(i) : uint16_t(uint8_t(fill_[i % fill_.size()]) * 257 + i);
  }
  std::expected<std::vector<uint16_t>, Exception> ReadHoldingRegisters(const RequestInfo&,
                                                                       uint16_t addr,
                                                                       uint16_t count) override {
    if (size_t(addr) + count > 0x10000) return std::unexpected(Exception::kIllegalDataAddress);
    if (addr % 97 == 13) return std::unexpected(Exception::kServerDeviceBusy);
    std::vector<uint16_t> out;
    for (size_t i = 0; i < count; ++i) out.push_back(At(addr + i));
    return out;
  }
  std::expected<void, Exception> WriteMultipleRegisters(const RequestInfo&, uint16_t addr,
                                                        std::span<const uint16_t> values) override {
    if (size_t(addr) + values.size() > 0x10000)
      return std::unexpected(Exception::kIllegalDataAddress);
    if (addr % 97 == 13) return std::unexpected(Exception::kServerDeviceFailure);
    written.assign(values.begin(), values.end());
    return {};
  }
  std::vector<uint16_t> written;

 private:
  std::string_view fill_;
};

// The server's answer to the request, read back by the client.
void Differential(const Request& req, std::string_view fill) {
  Bank bank(fill);
  std::vector<uint8_t> pdu = {uint8_t(req.write ? 16 : 3), uint8_t(req.addr >> 8),
                              uint8_t(req.addr), uint8_t(req.quantity >> 8), uint8_t(req.quantity)};
  std::vector<uint16_t> written;
  if (req.write) {
    pdu.push_back(uint8_t(2 * req.quantity));
    for (size_t i = 0; i < req.quantity; ++i) {
      written.push_back(uint16_t(0xA500 + i * 3));
      pdu.push_back(uint8_t(written.back() >> 8));
      pdu.push_back(uint8_t(written.back()));
    }
  }
  const std::string remote = "127.0.0.1:1";
  const uint8_t unit = 1;
  RequestInfo info{req.transaction, unit, pdu[0], &remote};
  std::vector<uint8_t> answer;
  std::vector<uint16_t> scratch;
  FUZZ_CHECK(frame::Answer(bank, ServerOptions{}, info, std::nullopt, pdu, answer, scratch));
  const reply::Step step = reply::Next(answer, req.transaction, req.broadcast);
  FUZZ_CHECK(step.scan == reply::Scan::kReply && step.size == answer.size());
  const auto reply_pdu = std::span<const uint8_t>(answer).subspan(reply::kHeader);
  const reply::Verdict v = reply::Classify(reply_pdu, pdu[0]);
  const bool refused = size_t(req.addr) + req.quantity > 0x10000 || req.addr % 97 == 13;
  if (refused) {
    FUZZ_CHECK(v.kind == reply::Kind::kException);
    return;
  }
  FUZZ_CHECK(v.kind == reply::Kind::kAnswer);
  if (req.write) {
    FUZZ_CHECK(reply::WriteEcho(reply_pdu, req.addr, req.quantity));
    FUZZ_CHECK(bank.written == written);
    return;
  }
  std::array<uint16_t, kMaxReadQuantity> out{};
  FUZZ_CHECK(reply::ReadPayload(reply_pdu, std::span(out).first(req.quantity)));
  for (size_t i = 0; i < req.quantity; ++i) FUZZ_CHECK(out[i] == bank.At(req.addr + i));
}

}  // namespace

FUZZ_TARGET(modbus_client_reply) {
  const Request req = RequestFrom(data);
  Receive(req, data);
  Differential(req, data.substr(0, 16));
}
