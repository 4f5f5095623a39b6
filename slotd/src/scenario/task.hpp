#pragma once
// The records of a picking task: what a client asks for (Task with its
// TaskCommands), what the engine reports about it while it runs and after it
// ended (TaskStatus with its Confirmations), and their JSON forms.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json_fwd.hpp"

namespace slotd::scenario {

inline constexpr std::string_view kModeConfirm = "confirm";
inline constexpr std::string_view kModeGuide = "guide";
inline constexpr std::string_view kModeFire = "fire";

inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateCompleted = "completed";
inline constexpr std::string_view kStateTimeout = "timeout";
inline constexpr std::string_view kStateCancelled = "cancelled";

struct TaskCommand {
  std::string controller_ip;
  int64_t unit = 0;
  int64_t number = 0;
  int64_t sub = 0;
  std::string color;
  int64_t priority = 0;  // left out of the JSON when 0
};

struct Task {
  std::string id;
  std::string name;
  std::string mode;
  std::vector<TaskCommand> commands;
  std::string highlight_color;
  std::string base_color;
  int64_t timeout_sec = 0;
  std::string created_at;
};

struct Confirmation {
  std::string controller_ip;
  int64_t unit = 0;
  std::string button_type;
  std::string timestamp;
  int64_t elapsed_ms = 0;
  int64_t actual_number = 0;
  int64_t actual_sub = 0;
};

struct TaskStatus {
  std::string id;
  std::string name;  // left out when empty
  std::string mode;
  std::string state;
  int64_t total = 0;
  int64_t confirmed = 0;
  std::optional<TaskCommand> current;       // left out when none
  std::vector<Confirmation> confirmations;  // left out when empty
  std::string started_at;
  std::string finished_at;            // left out while running
  std::optional<int64_t> elapsed_ms;  // left out while running
  // Why the task was cancelled by the service itself (its controller was
  // removed); left out when empty.
  std::string reason;

  // The whole second written in started_at; elapsed times count from it.
  std::chrono::system_clock::time_point started{};
};

platform::json::Json ToJson(const TaskCommand& c);
platform::json::Json ToJson(const Task& t);
platform::json::Json ToJson(const Confirmation& c);
platform::json::Json ToJson(const TaskStatus& s);
std::string ToJsonText(const TaskStatus& s);

// DecodeTask reads a request body; members of the wrong JSON type or a body
// that is not a JSON object fail.
platform::Expected<Task> DecodeTask(std::string_view body);
platform::Expected<Task> DecodeTaskValue(const platform::json::Json& doc);
// DecodeTaskCommands reads a JSON list of task commands (also the list of a
// preset).
platform::Expected<std::vector<TaskCommand>> DecodeTaskCommands(const platform::json::Json& v);
// DecodeTaskStatus reads a stored status record.
platform::Expected<TaskStatus> DecodeTaskStatus(std::string_view text);
platform::Expected<TaskStatus> DecodeTaskStatusValue(const platform::json::Json& doc);

// NormalizeColors checks the colours a task names (each command's, the
// highlight and the base colour) and rewrites them to the table's spelling;
// the first one outside the table fails (ptl::NormalizeColor). Presets name
// the same members.
platform::Expected<void> NormalizeColors(std::vector<TaskCommand>& commands,
                                         std::string& highlight_color, std::string& base_color);
platform::Expected<void> NormalizeColors(Task& t);

// NowID: the current time in nanoseconds since the Unix epoch, in decimal,
// the form of generated task and preset IDs.
std::string NowID();
// NowRFC3339: the current local time with its zone offset, whole seconds.
std::string NowRFC3339();

}  // namespace slotd::scenario
