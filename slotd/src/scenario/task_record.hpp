#pragma once
// The stored record of a running picking task: what another process (or
// this one after a restart) needs to take the task over where it stands.
// One string key per running task, "ptl:scenarios:running:<id>", holding
// {"task": the request, "status": the status as it stands, "deadline": when
// its time-out falls (left out without one)}, and the set
// "ptl:scenarios:running" listing the IDs of those keys, so that a take-over
// reads them without scanning the key space. A record is written whole when
// the task starts and at every step that changes it, and removed with the
// task's final record when it ends.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "slotd/src/scenario/task.hpp"

namespace platform::redis {
class Client;
}

namespace slotd::scenario {

inline constexpr std::string_view kRunningSet = "ptl:scenarios:running";
std::string RunningKey(std::string_view id);

struct RunningRecord {
  Task task;
  // status.started is read back from status.started_at.
  TaskStatus status;
  std::optional<std::chrono::system_clock::time_point> deadline;
};

std::string EncodeRunningRecord(const RunningRecord& r);
platform::Expected<RunningRecord> DecodeRunningRecord(std::string_view text);

// The commands that store a record, and those that remove it; callers send
// them in a pipeline, alone or with others.
std::vector<std::vector<std::string>> SaveRunningCommands(const std::string& id,
                                                          const std::string& text);
std::vector<std::vector<std::string>> DropRunningCommands(const std::string& id);

// LoadRunningRecords reads every listed record. IDs listed without a key
// are taken out of the set; a record that cannot be read is logged and
// removed, since no process could continue it.
platform::Expected<std::vector<RunningRecord>> LoadRunningRecords(const platform::Context& ctx,
                                                                  platform::redis::Client& rdb);

}  // namespace slotd::scenario
