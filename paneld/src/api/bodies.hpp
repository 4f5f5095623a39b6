#pragma once
// The request bodies of the discovery, debug and service routes, decoded
// without the service: each gives what the handler acts on, or the status
// and message the handler refuses the request with.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace paneld::api {

struct BodyError {
  int status = 400;  // 400 (malformed) or 422 (well-formed, unusable)
  std::string message;
};

template <typename T>
using Decoded = std::expected<T, BodyError>;

struct ScanRequest {
  std::string cidr;  // a valid range
  int64_t port = 0;  // 1..65535; the default Modbus port when not given
};

// DecodeScanRequest: the body of POST /scan.
Decoded<ScanRequest> DecodeScanRequest(std::string_view body);

// DecodeScanApply: the addresses an apply body picks ("ips"); empty means
// every host found, as does a missing or malformed body.
std::set<std::string> DecodeScanApply(std::string_view body);

struct RegisterWrite {
  uint16_t value = 0;
  bool confirm = false;
};

// DecodeRegisterWrite: the body of a raw register write.
Decoded<RegisterWrite> DecodeRegisterWrite(std::string_view body);

// ParseRegisterAddress: a register address or bound of the debug routes
// (decimal digits only, 0..65535).
std::optional<uint16_t> ParseRegisterAddress(std::string_view s);

// The telemetry switch's body is one boolean; anything longer than this is
// refused unread.
inline constexpr size_t kTelemetryBodyLimit = 4096;

// DecodeTelemetrySwitch: "enabled" of PUT /telemetry.
Decoded<bool> DecodeTelemetrySwitch(std::string_view body);

}  // namespace paneld::api
