/*
 * Converts the records of a picking task between C++ structs and JSON. Reading goes through static
 * field tables that map JSON names to members, and one command decoder serves task requests,
 * command lists and the current command of a status. Writing goes through the ToJson overloads,
 * which build on each other. A member renamed in a table must be renamed in its ToJson too, or
 * stored records no longer read back. The remaining functions prepare values for these records:
 * colours rewritten in place, time-based IDs and timestamps.
 */
#include "slotd/src/scenario/task.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "foundation/config_decode.hpp"
#include "platform/json.hpp"
#include "platform/timefmt.hpp"
#include "slotd/src/ptl/colors.hpp"

namespace slotd::scenario {

namespace {

using foundation::config::FieldTable;
using platform::Expected;
using platform::json::Json;

// The table is built on the first call and shared afterwards; a function-local static is
// initialised once even when several threads arrive together.
const FieldTable<TaskCommand>& CommandTable() {
  static const FieldTable<TaskCommand> t = FieldTable<TaskCommand>()
                                               .String("controller_ip", &TaskCommand::controller_ip)
                                               .Int("unit", &TaskCommand::unit)
                                               .Int("number", &TaskCommand::number)
                                               .Int("sub", &TaskCommand::sub)
                                               .String("color", &TaskCommand::color)
                                               .Int("priority", &TaskCommand::priority);
  return t;
}

Expected<TaskCommand> DecodeCommand(const Json& v) { return CommandTable().DecodeValue(v); }

const FieldTable<Task>& TaskTable() {
  static const FieldTable<Task> t = FieldTable<Task>()
                                        .String("id", &Task::id)
                                        .String("name", &Task::name)
                                        .String("mode", &Task::mode)
                                        .List("commands", &Task::commands, DecodeCommand)
                                        .String("highlight_color", &Task::highlight_color)
                                        .String("base_color", &Task::base_color)
                                        .Int("timeout_sec", &Task::timeout_sec)
                                        .String("created_at", &Task::created_at);
  return t;
}

const FieldTable<Confirmation>& ConfirmationTable() {
  static const FieldTable<Confirmation> t =
      FieldTable<Confirmation>()
          .String("controller_ip", &Confirmation::controller_ip)
          .Int("unit", &Confirmation::unit)
          .String("button_type", &Confirmation::button_type)
          .String("timestamp", &Confirmation::timestamp)
          .Int("elapsed_ms", &Confirmation::elapsed_ms)
          .Int("actual_number", &Confirmation::actual_number)
          .Int("actual_sub", &Confirmation::actual_sub);
  return t;
}

// TaskStatus::started has no entry here, because the JSON carries only the text started_at. Code
// that needs the time point derives it from that text, as DecodeRunningRecord does.
const FieldTable<TaskStatus>& StatusTable() {
  static const FieldTable<TaskStatus> t = [] {
    FieldTable<TaskStatus> t;
    t.String("id", &TaskStatus::id)
        .String("name", &TaskStatus::name)
        .String("mode", &TaskStatus::mode)
        .String("state", &TaskStatus::state)
        .Int("total", &TaskStatus::total)
        .Int("confirmed", &TaskStatus::confirmed)
        .Custom("current",
                [](TaskStatus& s, const Json& v) -> Expected<void> {
                  // current is optional, so the command is decoded into a temporary first: a bad
                  // one returns its error and leaves current as it was.
                  auto c = DecodeCommand(v);
                  if (!c) return std::unexpected(c.error());
                  s.current = std::move(*c);
                  return {};
                })
        .List("confirmations", &TaskStatus::confirmations,
              [](const Json& v) { return ConfirmationTable().DecodeValue(v); })
        .String("started_at", &TaskStatus::started_at)
        .String("finished_at", &TaskStatus::finished_at)
        .Custom("elapsed_ms",
                [](TaskStatus& s, const Json& v) -> Expected<void> {
                  auto n = foundation::config::DecodeInt(v);
                  if (!n) return std::unexpected(n.error());
                  s.elapsed_ms = *n;
                  return {};
                })
        .String("reason", &TaskStatus::reason);
    return t;
  }();
  return t;
}

}  // namespace

// A priority of 0 is left out, so such a command has five members; any other value, negative ones
// included, adds a sixth.
Json ToJson(const TaskCommand& c) {
  Json j = {{"controller_ip", c.controller_ip},
            {"unit", c.unit},
            {"number", c.number},
            {"sub", c.sub},
            {"color", c.color}};
  if (c.priority != 0) j["priority"] = c.priority;
  return j;
}

Json ToJson(const Task& t) {
  // Starting from an explicit array writes a task without commands as an empty list.
  Json cmds = Json::array();
  for (const auto& c : t.commands) cmds.push_back(ToJson(c));
  return {{"id", t.id},
          {"name", t.name},
          {"mode", t.mode},
          {"commands", std::move(cmds)},
          {"highlight_color", t.highlight_color},
          {"base_color", t.base_color},
          {"timeout_sec", t.timeout_sec},
          {"created_at", t.created_at}};
}

Json ToJson(const Confirmation& c) {
  return {{"controller_ip", c.controller_ip}, {"unit", c.unit},
          {"button_type", c.button_type},     {"timestamp", c.timestamp},
          {"elapsed_ms", c.elapsed_ms},       {"actual_number", c.actual_number},
          {"actual_sub", c.actual_sub}};
}

Json ToJson(const TaskStatus& s) {
  Json j = Json::object();
  j["id"] = s.id;
  if (!s.name.empty()) j["name"] = s.name;
  j["mode"] = s.mode;
  j["state"] = s.state;
  j["total"] = s.total;
  j["confirmed"] = s.confirmed;
  if (s.current) j["current"] = ToJson(*s.current);
  if (!s.confirmations.empty()) {
    Json list = Json::array();
    for (const auto& c : s.confirmations) list.push_back(ToJson(c));
    j["confirmations"] = std::move(list);
  }
  j["started_at"] = s.started_at;
  if (!s.finished_at.empty()) j["finished_at"] = s.finished_at;
  // This tests whether a value is set, not the number itself: an elapsed time of 0 is still
  // written, and only an unset one is left out.
  if (s.elapsed_ms) j["elapsed_ms"] = *s.elapsed_ms;
  if (!s.reason.empty()) j["reason"] = s.reason;
  return j;
}

std::string ToJsonText(const TaskStatus& s) { return platform::json::Dump(ToJson(s)); }

Expected<std::vector<TaskCommand>> DecodeTaskCommands(const Json& v) {
  return foundation::config::DecodeList<TaskCommand>(v, DecodeCommand);
}

Expected<Task> DecodeTask(std::string_view body) {
  auto doc = platform::json::Parse(body);
  if (!doc) return std::unexpected(doc.error());
  return DecodeTaskValue(*doc);
}

// Shared by request bodies and by the task inside a stored running record. Colours stay as they
// were sent; NormalizeColors is a separate call.
Expected<Task> DecodeTaskValue(const Json& doc) {
  if (!doc.is_object()) return platform::Fail("expected object");
  return TaskTable().DecodeValue(doc);
}

Expected<TaskStatus> DecodeTaskStatus(std::string_view text) {
  auto doc = platform::json::Parse(text);
  if (!doc) return std::unexpected(doc.error());
  return DecodeTaskStatusValue(*doc);
}

Expected<TaskStatus> DecodeTaskStatusValue(const Json& doc) {
  if (!doc.is_object()) return platform::Fail("expected object");
  return StatusTable().DecodeValue(doc);
}

// Works in place and stops at the first failure, so the list may be left half rewritten: if
// commands[2] fails, commands 0 and 1 are already normalized while the highlight and base colours
// are untouched. A caller should drop the values after an error.
Expected<void> NormalizeColors(std::vector<TaskCommand>& commands, std::string& highlight_color,
                               std::string& base_color) {
  for (size_t i = 0; i < commands.size(); ++i)
    if (auto r = ptl::NormalizeItemColor(commands[i].color, "commands", i); !r) return r;
  if (auto r = ptl::NormalizeColor(highlight_color, "highlight_color"); !r) return r;
  return ptl::NormalizeColor(base_color, "base_color");
}

Expected<void> NormalizeColors(Task& t) {
  return NormalizeColors(t.commands, t.highlight_color, t.base_color);
}

std::string NowID() {
  // Two IDs taken within one clock tick would be equal; each ID is at least
  // one above the one before, so IDs of one process never repeat.
  static std::atomic<int64_t> last{0};
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  int64_t prev = last.load();
  // A failed exchange reloads prev with the current value, so the candidate is worked out afresh
  // on each try. With last at 1000, a clock reading of 1000 stores 1001, a clock set back to 900
  // then stores 1002, and a reading of 5000 stores 5000.
  while (!last.compare_exchange_weak(prev, std::max(ns, prev + 1))) {
  }
  // A successful exchange leaves prev at the value it replaced, so this expression gives exactly
  // the number just stored. Reading last again instead could return the ID of another thread.
  return std::to_string(std::max(ns, prev + 1));
}

std::string NowRFC3339() {
  return platform::timefmt::NowRFC3339(platform::timefmt::Zone::kLocal,
                                       platform::timefmt::Fraction::kNone);
}

}  // namespace slotd::scenario
