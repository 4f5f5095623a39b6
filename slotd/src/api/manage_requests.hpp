#pragma once
// The request bodies of the management and demo routes, decoded without the
// service: each gives what the handler acts on, or the error message the
// handler answers 400 with.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "slotd/src/manage/controllers.hpp"

namespace slotd::api {

// ParseObject: the body as a JSON object.
platform::Expected<platform::json::Json> ParseObject(std::string_view body);

// Member looks a key up without regard to case, as the decoders do; null
// counts as absent.
const platform::json::Json* Member(const platform::json::Json& obj, std::string_view key);

// DecodeControllerPatch: which members an update sent decides what
// changes; their types are checked by decoding them into a scratch record.
platform::Expected<manage::ControllerPatch> DecodeControllerPatch(const platform::json::Json& doc);

// Every address costs a background request: one call may not start an
// unbounded number of them.
inline constexpr size_t kMaxRebootAddresses = 1000;

// DecodeRebootRequest: the addresses of a reboot body ("ips", literal
// addresses only, at most kMaxRebootAddresses); the error is the message
// to answer.
platform::Expected<std::vector<std::string>> DecodeRebootRequest(std::string_view body);

struct AssignRequest {
  std::string controller_ip;
  std::string command;
  int64_t start_from = 0;
};

// DecodeAssignRequest: the body of an ID assignment command.
platform::Expected<AssignRequest> DecodeAssignRequest(std::string_view body);

struct DemoRequest {
  std::string program;
  std::string controller_ip;
};

platform::Expected<DemoRequest> DecodeDemoRequest(std::string_view body);

}  // namespace slotd::api
