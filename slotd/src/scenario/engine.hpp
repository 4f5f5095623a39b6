#pragma once
// Engine: runs picking tasks. Each task lights its units through the apply
// hooks, waits for presses from the button channel and ends as completed,
// timed out or cancelled; its final status goes to Redis (status key and
// history stream), every step to the scenario event channel and to the
// webhook hook.
//
// A waiting task holds no thread: it is a state machine fed by a mailbox
// (button events, its timer, its cancellation) and run, one step at a time,
// on the engine's bounded work pool. Only the steps that talk to devices or
// Redis occupy a pool thread, and only while they do.
//
// Demo programs (demo.hpp) are entries of the same table: listed, looked
// up and stopped with the tasks, each on a thread of its own.
//
// Running tasks outlive the process: each keeps its record in Redis
// (task_record.hpp) until it ends. When the engine stops it releases its
// tasks instead of ending them, and ResumeStored takes stored tasks up
// again, in this process after a restart or in another one that becomes
// the active instance.
//
// Owns the table of running tasks, guarded by mu_: inserts (with every
// one-per-controller or one-per-ID check) and removals under the exclusive
// lock, fan-out, listing and lookups under the shared lock; a runner changes
// its status under the exclusive lock so readers never copy half of a step.
// Lock order: mu_, then a runner's mailbox lock, then the pool's lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/json_fwd.hpp"
#include "platform/task_set.hpp"
#include "platform/work_pool.hpp"
#include "slotd/src/ptl/records.hpp"
#include "slotd/src/scenario/demo.hpp"
#include "slotd/src/scenario/task.hpp"

namespace platform::redis {
class Client;
}

namespace slotd::scenario {

// One unit of a controller-wide application (ApplyControllerFunc).
struct ApplyUnitDesc {
  int64_t unit = 0;
  bool active = false;
  int64_t number = 0;
  int64_t sub = 0;
  std::string color;
};

// The engine's ways into the apply pipeline, bound at start-up.
struct Hooks {
  using ApplyFunc = std::function<platform::Expected<void>(
      const platform::Context&, const std::string& ip, int64_t unit, const ptl::DesiredState&)>;
  using ApplyControllerFunc = std::function<platform::Expected<int64_t>(
      const platform::Context&, const std::string& ip, const std::vector<ApplyUnitDesc>&)>;
  using ReadVersionFunc = std::function<platform::Expected<int64_t>(
      const platform::Context&, const std::string& ip, int64_t unit)>;
  // ApplyAsyncFunc: ApplyFunc without waiting for the bus. It returns at
  // once; `done` gets the outcome exactly once, from any thread.
  using ApplyDone = std::move_only_function<void(platform::Expected<void>)>;
  using ApplyAsyncFunc = std::function<void(const platform::Context&, const std::string& ip,
                                            int64_t unit, const ptl::DesiredState&, ApplyDone)>;

  ApplyFunc apply;
  // What task steps use, so that no step holds a thread while a bus is slow.
  ApplyAsyncFunc apply_async;
  ApplyControllerFunc apply_controller;
  ReadVersionFunc read_version;
};

// WebhookHook hands an event to the webhook senders; it must not wait for a
// delivery. Two shapes are passed:
//  - "button" (and any event given to FireWebhook): `ip` is the event's
//    controller, `payload` the data of the generic body.
//  - "task_confirmed", "task_completed", "task_timeout", "task_cancelled":
//    `payload` is the whole task body {"event", "status"}; `ip` lists the
//    task's controller IPs in command order, each once, separated by single
//    blanks (the senders add each one's webhooks to the global ones).
using WebhookHook =
    std::function<void(std::string event, std::string ip, platform::json::Json payload)>;

inline constexpr std::string_view kPolicyExclusive = "exclusive";
// Running tasks hold memory and a share of the button fan-out each, so their
// number is capped.
inline constexpr size_t kMaxRunningTasks = 10000;

// EngineSettings: what the engine reads of the live configuration.
struct EngineSettings {
  // The "task_concurrency" policy, read at every RunTask.
  std::function<std::string()> concurrency;
  // Most threads that run task steps at once.
  size_t threads = 32;
  // Most tasks running at once (demos aside); RunTask refuses more.
  size_t max_tasks = kMaxRunningTasks;
  // The configured controllers with their unit lists, for demos.
  DemoControllers controllers;
};

// Events a task's mailbox holds; later ones are dropped for that task.
inline constexpr size_t kButtonQueue = 64;
// Finished statuses stay readable this long.
inline constexpr std::chrono::seconds kStatusTTL{3600};
inline constexpr int64_t kHistoryMaxLen = 10000;

inline constexpr std::string_view kScenarioEventsChannel = "ptl:scenarios:events";
inline constexpr std::string_view kHistoryStream = "ptl:scenarios:history";
std::string TaskKey(std::string_view id);

class Runner;
struct RunningRecord;

class Engine {
 public:
  Engine(std::shared_ptr<platform::redis::Client> rdb, Hooks hooks, WebhookHook webhook,
         EngineSettings settings);
  // Releases every task (see Release) and stops the demos.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Run consumes "ptl:button_events" until ctx ends: each event goes to the
  // running tasks and to the "button" webhooks. At the end every task is
  // released (not ended: see Release) and every demo stopped; the context's
  // error is returned.
  platform::Expected<void> Run(const platform::Context& ctx);

  // ResumeStored takes up every task whose record is stored in Redis and
  // that does not already run here: its units are lit as the task stands
  // (confirmed ones dark, awaited ones lit, a guide task's highlight where
  // it was), its confirmations count on, and its time-out falls at the
  // stored deadline; a task whose deadline has passed ends at once as
  // "timeout", one whose controller or unit is no longer configured as
  // "cancelled" with the reason in its record. Returns how many tasks it
  // took up (those that end at once included). Call it once the engine's
  // button loop and the device loops run: at start-up, and whenever this
  // process becomes the instance that serves the floor.
  platform::Expected<size_t> ResumeStored(const platform::Context& ctx);
  // Release forgets every running task WITHOUT ending it: no final status,
  // no history entry, no event, no device write (the units stay lit); the
  // tasks' records stay in Redis for ResumeStored, here after a restart or
  // in another instance. Returns once none of the released tasks' steps
  // runs any more; the number released. Demos are not tasks: they are
  // left alone (they are stopped with the engine). For the service's stop
  // and for an instance that stops being the active one; a user's DELETE
  // still ends a task (StopTask).
  size_t Release();

  // RunTask registers and starts a task; the initial status. Errors (all
  // refusals): "unknown mode: %s", "controller %s already has active task
  // %s", "task %s already running", and TooManyTasks.
  platform::Expected<TaskStatus> RunTask(Task task);
  // TooManyTasks tells the refusal of a task beyond the cap ("too many
  // running tasks (at most %d)") from the others.
  static bool TooManyTasks(const platform::Error& e);
  // EndTasksOn cancels every running task with a command on the controller
  // (on one of `units` when given) and every demo on it; each ends as
  // "cancelled" with `reason` in its record.
  void EndTasksOn(const std::string& ip, const std::optional<std::vector<int64_t>>& units,
                  const std::string& reason);
  // StopTask cancels a running task or demo: "task %s not found".
  platform::Expected<void> StopTask(const std::string& id);

  // StartDemo registers a demo of `program` on the controller `ip` and runs
  // it on a thread of its own; its run ID. Neither name nor IP is checked
  // here: an unknown program or a controller without units ends at once.
  // Refused with "controller %s already has a running demo: %s".
  platform::Expected<std::string> StartDemo(const std::string& program, const std::string& ip);
  // StopDemo ends a demo at its next step (StopTask: any running ID).
  platform::Expected<void> StopDemo(const std::string& id) { return StopTask(id); }
  // GetStatus: a running task's status, else its stored final status.
  std::optional<TaskStatus> GetStatus(const platform::Context& ctx, const std::string& id) const;
  std::vector<TaskStatus> ListRunning() const;
  size_t RunningCount() const;

  // FanOut offers one button event to every running task without waiting.
  void FanOut(const ptl::ButtonEvent& ev);
  // FireWebhook passes a generic event of one controller to the webhook hook.
  void FireWebhook(std::string event, std::string ip, platform::json::Json data) const;

 private:
  friend class Runner;

  // Called by runners.
  void publishEvent(const TaskStatus& s) const;
  void callWebhooks(std::string_view event, const Runner& r, const TaskStatus& s) const;
  // storeFinal writes the final status and history entry and removes the
  // task's running record, in one round trip.
  void storeFinal(const TaskStatus& s) const;
  void storeRunning(const RunningRecord& r) const;
  void remove(const std::string& id, const Runner* r);
  void removeDemo(const std::string& id);
  void stopDemos();  // with mu_ held
  // resumeOne registers and starts a stored task unless its ID runs here.
  bool resumeOne(RunningRecord rec, const std::vector<DemoController>& configured);

  std::shared_ptr<platform::redis::Client> rdb_;
  const Hooks hooks_;
  const WebhookHook webhook_;
  const EngineSettings settings_;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Runner>, std::less<>> running_;
  // Demos share the table's lock and listing; they run on demo_tasks_.
  std::map<std::string, std::shared_ptr<DemoRun>, std::less<>> demos_;
  platform::TaskSet demo_tasks_;

  // Last member: destroyed first, so no step runs once the rest is gone.
  platform::WorkPool pool_;
};

}  // namespace slotd::scenario
