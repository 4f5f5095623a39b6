#pragma once
// A request for the bus of one controller and the outcome handed back to the
// submitter.

#include <cstdint>
#include <future>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace slotd::bus {

enum class CommandType { kRead = 0, kWrite = 1, kBroadcast = 2 };

// OperationName: "read", "write" or "broadcast", as the metrics label them.
std::string_view OperationName(CommandType t);

struct Result {
  std::vector<uint16_t> registers;  // the values read; empty for writes
  std::optional<platform::Error> error;
};

struct Command {
  CommandType type = CommandType::kRead;
  uint8_t unit = 0;  // 0 for a broadcast
  uint16_t address = 0;
  uint16_t count = 0;            // reads only
  std::vector<uint16_t> values;  // writes and broadcasts
  std::promise<Result> result;   // set exactly once by the worker
};

}  // namespace slotd::bus
