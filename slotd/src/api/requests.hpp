#pragma once
// Request bodies of the device-command routes and their decoding. A body
// that is not JSON, or whose members have the wrong JSON type, fails to
// decode (the routes answer 400 "invalid json"); missing members keep their
// zero value, unknown members are ignored, keys match without regard to case.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "slotd/src/apply/apply.hpp"

namespace slotd::api {

using apply::ApplyUnit;

struct Command {
  int64_t unit = 0;
  int64_t number = 0;
  int64_t sub = 0;
  std::string color;
};

struct ControllerCommands {
  std::string controller_ip;
  std::vector<Command> commands;
};

struct MultiControllerCommands {
  std::vector<ControllerCommands> controllers;
};

struct ControllerClearRequest {
  std::vector<std::string> controller_ips;
};

struct ApplyController {
  std::string controller_ip;
  int64_t sequence = 0;
  std::vector<ApplyUnit> units;
};

struct ApplyRequest {
  std::vector<ApplyController> controllers;
};

struct PTLState {
  int64_t unit = 0;
  std::optional<int64_t> number;  // absent and 0 differ
  std::optional<int64_t> sub;
  bool led_btn_pressed = false;
  bool fun_btn_pressed = false;
  bool minus_btn_pressed = false;
  bool arrows_btn_pressed = false;
};

struct PressPTLQuery {
  std::string controller_ip;
  std::vector<PTLState> ptls;
};

struct PTLQuery {
  std::string ip;
  bool clear_after = false;
  std::string mode;
  std::string role;  // accepted and ignored
  std::vector<int64_t> ptl_ids;
};

struct BulkPTLQuery {
  std::vector<PTLQuery> queries;
};

platform::Expected<ControllerCommands> DecodeControllerCommands(std::string_view body);
platform::Expected<MultiControllerCommands> DecodeMultiControllerCommands(std::string_view body);
platform::Expected<ControllerClearRequest> DecodeControllerClearRequest(std::string_view body);
platform::Expected<ApplyRequest> DecodeApplyRequest(std::string_view body);
platform::Expected<PressPTLQuery> DecodePressPTLQuery(std::string_view body);
platform::Expected<PTLQuery> DecodePTLQuery(std::string_view body);
platform::Expected<BulkPTLQuery> DecodeBulkPTLQuery(std::string_view body);

// NormalizeColors checks every colour a lighting request names and rewrites
// it to the table's spelling (ptl::NormalizeColor); the first colour outside
// the table fails, its message naming where it was and the valid colours.
platform::Expected<void> NormalizeColors(ControllerCommands& r);
platform::Expected<void> NormalizeColors(MultiControllerCommands& r);
platform::Expected<void> NormalizeColors(ApplyRequest& r);

}  // namespace slotd::api
