#pragma once
// The Modbus TCP server's frame handling without the network: delimiting a
// frame by its MBAP header and building the answer to one request PDU. The
// server's connection loop reads bytes and calls these; nothing here does
// I/O or waits, so every byte a client may send can be fed to it directly.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/modbus_server.hpp"

namespace platform::modbus::frame {

inline constexpr size_t kHeader = 7;
// Enough for the largest frame (7 + 260) with room for the start of the
// next one when a client sends back to back.
inline constexpr size_t kBufSize = 1024;

struct Header {
  uint16_t transaction = 0;
  uint8_t unit = 0;
  uint16_t length = 0;  // unit identifier + PDU
  size_t total = 0;     // bytes of the whole frame, header included
};

// ReadHeader checks the 7 header bytes at h; an error (the reason the
// connection closes: "protocol identifier 5", "length 0 too short", "length
// 300 over 254") when the frame cannot be delimited under opts.
Expected<Header> ReadHeader(const uint8_t* h, const ServerOptions& opts);

// Answer builds into `answer` the reply to one request PDU (function code
// first; never empty) that the device admitted with `exception` (none:
// serve it). False when nothing is to be sent (a broadcast). `values` is
// scratch space kept across calls.
bool Answer(Device& device, const ServerOptions& opts, const RequestInfo& info,
            const std::optional<Exception>& exception, std::span<const uint8_t> pdu,
            std::vector<uint8_t>& answer, std::vector<uint16_t>& values);

}  // namespace platform::modbus::frame
