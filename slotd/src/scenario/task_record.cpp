/*
 * Turns running tasks into Redis records and back. Encoding and decoding are pure text
 * conversions, and the Save and Drop functions only build commands for the caller to send.
 * LoadRunningRecords does its own I/O: it reads the ID set, fetches the records in batches,
 * decodes them and finally removes the entries it could not use.
 */
#include "slotd/src/scenario/task_record.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/redis.hpp"
#include "platform/timefmt.hpp"

namespace slotd::scenario {

namespace log = platform::log;
namespace timefmt = platform::timefmt;
using platform::Expected;
using platform::json::Json;
using std::chrono::system_clock;

namespace {

// Keys fetched by one MGET while loading.
constexpr size_t kLoadBatch = 500;

// Adds whole seconds and nanoseconds, then cuts the sum to the system clock's own resolution.
// Unparsable text gives nullopt, which callers turn into an error.
std::optional<system_clock::time_point> parseTime(std::string_view text) {
  auto t = timefmt::ParseRFC3339(text);
  if (!t) return std::nullopt;
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(t->sec) + std::chrono::nanoseconds(t->nsec)));
}

}  // namespace

std::string RunningKey(std::string_view id) { return fmt::format("ptl:scenarios:running:{}", id); }

std::string EncodeRunningRecord(const RunningRecord& r) {
  Json j = {{"task", ToJson(r.task)}, {"status", ToJson(r.status)}};
  // Nanoseconds are kept so that a task taken over does not lose the fraction of a second of its
  // deadline.
  if (r.deadline)
    j["deadline"] =
        timefmt::FormatRFC3339(*r.deadline, timefmt::Zone::kLocal, timefmt::Fraction::kNanos);
  return platform::json::Dump(j);
}

Expected<RunningRecord> DecodeRunningRecord(std::string_view text) {
  auto doc = platform::json::Parse(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object() || !doc->contains("task") || !doc->contains("status"))
    return platform::Fail("expected an object with task and status");
  RunningRecord r;
  auto task = DecodeTaskValue((*doc)["task"]);
  if (!task) return platform::Wrap("task", task.error());
  r.task = std::move(*task);
  auto status = DecodeTaskStatusValue((*doc)["status"]);
  if (!status) return platform::Wrap("status", status.error());
  r.status = std::move(*status);
  // The status table does not fill started, so it is rebuilt here; a record without a valid
  // started_at is refused, as elapsed times count from it.
  auto started = parseTime(r.status.started_at);
  if (!started) return platform::Fail("status: bad started_at");
  r.status.started = *started;
  // A missing deadline means no time-out, but a malformed one fails the record; otherwise the task
  // would silently run without its limit.
  if (auto it = doc->find("deadline"); it != doc->end()) {
    auto deadline = it->is_string() ? parseTime(it->get<std::string>()) : std::nullopt;
    if (!deadline) return platform::Fail("bad deadline");
    r.deadline = *deadline;
  }
  if (r.task.id != r.status.id) return platform::Fail("task and status name different IDs");
  return r;
}

// Both commands can be repeated at every save: SET replaces the text and SADD leaves an ID already
// listed as it is.
std::vector<std::vector<std::string>> SaveRunningCommands(const std::string& id,
                                                          const std::string& text) {
  return {{"SET", RunningKey(id), text}, {"SADD", std::string(kRunningSet), id}};
}

std::vector<std::vector<std::string>> DropRunningCommands(const std::string& id) {
  return {{"DEL", RunningKey(id)}, {"SREM", std::string(kRunningSet), id}};
}

Expected<std::vector<RunningRecord>> LoadRunningRecords(const platform::Context& ctx,
                                                        platform::redis::Client& rdb) {
  auto ids = rdb.SMembers(ctx, kRunningSet);
  if (!ids) return std::unexpected(ids.error());
  std::vector<RunningRecord> out;
  std::vector<std::string> stale;
  // With 1200 IDs the batches hold 500, 500 and 200 keys. A failed fetch returns before the
  // clean-up below, so a read error never removes a record.
  for (size_t at = 0; at < ids->size(); at += kLoadBatch) {
    const size_t end = std::min(ids->size(), at + kLoadBatch);
    std::vector<std::string> keys;
    for (size_t i = at; i < end; ++i) keys.push_back(RunningKey((*ids)[i]));
    auto values = rdb.MGet(ctx, keys);
    if (!values) return std::unexpected(values.error());
    for (size_t i = at; i < end && i - at < values->size(); ++i) {
      const std::string& id = (*ids)[i];
      const auto& v = (*values)[i - at];
      if (!v) {
        stale.push_back(id);
        continue;
      }
      auto rec = DecodeRunningRecord(*v);
      if (!rec || rec->task.id != id) {
        log::Warn("task record unreadable",
                  {{"id", id}, {"error", rec ? std::string("wrong ID") : rec.error().Message()}});
        stale.push_back(id);
        continue;
      }
      out.push_back(std::move(*rec));
    }
  }
  // IDs are dropped only after all batches were read. The result is ignored because entries left
  // behind are found again by the next load.
  if (!stale.empty()) {
    platform::redis::Pipeline pipe(rdb);
    for (const auto& id : stale)
      for (auto& cmd : DropRunningCommands(id)) pipe.Add(std::move(cmd));
    (void)pipe.Exec(ctx);
  }
  return out;
}

}  // namespace slotd::scenario
