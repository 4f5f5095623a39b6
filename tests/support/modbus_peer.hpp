#pragma once
// Raw Modbus TCP for tests: frame builders and a peer that sends arbitrary
// bytes and reads answer frames, so malformed, split or stalled frames can
// be put on the wire exactly.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace testsupport::modbus {

using Bytes = std::vector<uint8_t>;

// Frame builds an MBAP frame around pdu; length < 0 means the right length.
Bytes Frame(uint16_t tid, uint8_t unit, const Bytes& pdu, int length = -1, uint16_t proto = 0);
Bytes ReadPdu(uint16_t addr, uint16_t qty);
// WritePdu builds function 16; qty and byte count default to the values' own.
Bytes WritePdu(uint16_t addr, const std::vector<uint16_t>& values, int qty = -1, int bc = -1);
// Exc is the exception answer frame for a function.
Bytes Exc(uint16_t tid, uint8_t unit, uint8_t fc, uint8_t code);
Bytes Concat(const std::vector<Bytes>& parts);

// Peer is a raw TCP client of 127.0.0.1:port (throws std::runtime_error when
// it cannot connect).
class Peer {
 public:
  explicit Peer(int port);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool Send(const Bytes& b);
  // Answer reads one answer frame; nullopt when the connection ended or
  // nothing complete came within the limit (then *silent is set).
  std::optional<Bytes> Answer(std::chrono::milliseconds limit = std::chrono::seconds(5),
                              bool* silent = nullptr);
  // ClosedWithin: true when the server closed the connection in time.
  bool ClosedWithin(std::chrono::milliseconds limit);
  void Close();

 private:
  bool ReadN(Bytes& out, size_t n, std::chrono::milliseconds limit, bool* silent);
  int fd_ = -1;
};

}  // namespace testsupport::modbus
