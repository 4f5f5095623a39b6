#pragma once
// A request for the bus of one controller and the outcome handed back to the
// submitter.

#include <chrono>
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

// One more register write to the same unit, made right after the command's
// own write and only when every write before it succeeded.
struct WriteStep {
  uint16_t address = 0;
  std::vector<uint16_t> values;
};

struct Command {
  CommandType type = CommandType::kRead;
  uint8_t unit = 0;  // 0 for a broadcast
  uint16_t address = 0;
  uint16_t count = 0;            // reads only
  std::vector<uint16_t> values;  // writes and broadcasts
  std::vector<WriteStep> then;   // writes only: follow-up writes
  std::promise<Result> result;   // set exactly once by the worker
};

// Pending: a queued command's outcome and the time by which it is due.
struct Pending {
  std::future<Result> result;
  std::chrono::steady_clock::time_point deadline;
  CommandType type = CommandType::kWrite;
};

}  // namespace slotd::bus
