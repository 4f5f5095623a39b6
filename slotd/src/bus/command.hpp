#pragma once
// The kinds of request the bus of one controller carries.

#include <cstdint>
#include <string_view>
#include <vector>

#include "slotd/src/ptl/registers.hpp"

namespace slotd::bus {

enum class CommandType { kRead = 0, kWrite = 1, kBroadcast = 2 };

// OperationName: "read", "write" or "broadcast", as the metrics label them.
std::string_view OperationName(CommandType t);

// One more register write to the same unit, made right after the command's
// own write and only when every write before it succeeded.
using WriteStep = ptl::RegisterWrite;

}  // namespace slotd::bus
