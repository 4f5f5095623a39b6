#pragma once
// Runner: one picking task as a state machine. Its mailbox collects what
// the task waits for (button events of its own units, the outcome of its
// apply under way, its time-out, its cancellation); whenever the mailbox
// has something and no step of the task runs, one job is posted to the
// engine's pool that works the mailbox off and returns. So steps of one
// task never overlap, and a task that waits occupies no thread: not while
// it waits for presses, and not while one of its applies waits for a bus
// (the apply is posted, and its outcome comes back through the mailbox),
// so tasks on dead controllers never delay those on live ones.
//
// The applies of one task run one after another, as its steps order them;
// a cancellation or time-out ends the task at once, even with an apply
// under way, whose outcome is then dropped.
//
// The task's record in Redis (task_record.hpp) follows it: written by its
// first step, by the step that starts its timer and by every confirmation
// (one small write each, in the step that made the change, so records of
// one task are written in order), and removed with its final record. A
// runner built from a stored record (Resumed) lights its units as the task
// stands and counts its time-out to the stored deadline. Release forgets a
// task without ending it: no further step, write or device command.
//
// The mailbox and its flags are guarded by mu_; the status belongs to the
// engine's lock (Engine::mu_), the mode's progress (awaited set, step) only
// to the step that runs.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/timer.hpp"
#include "slotd/src/ptl/records.hpp"
#include "slotd/src/scenario/task.hpp"

namespace slotd::scenario {

class Engine;

class Runner : public std::enable_shared_from_this<Runner> {
 public:
  // Resumed: how a task taken over from its stored record goes on.
  struct Resumed {
    std::optional<std::chrono::system_clock::time_point> deadline;
    // Set when the task cannot go on here (its controller is gone): the
    // task then ends at once as "cancelled" with this reason.
    std::string cancel_reason;
  };

  Runner(Engine& engine, Task task, TaskStatus initial);
  Runner(Engine& engine, Task task, TaskStatus stored, Resumed resumed);
  ~Runner();

  const Task& task() const { return task_; }
  // The distinct controller IPs of the task's commands, in command order.
  const std::vector<std::string>& ControllerIPs() const { return ips_; }
  // The status; read and written under the engine's lock.
  TaskStatus status;

  // Start posts the first step (the initial applies).
  void Start();
  // Offer puts a button event of one of the task's units into the mailbox
  // unless it is full; never waits on the task.
  void Offer(const ptl::ButtonEvent& ev);
  // Cancel ends the task's context; the runner finishes it as "cancelled".
  void Cancel() { ctx_.Cancel(); }
  // Release forgets the task without ending it: no final status, no
  // further device write, publish or Redis write; the stored record stays
  // as the last step left it. Returns once no step of the task runs. Not to
  // be called from one of the task's own steps.
  void Release();

 private:
  enum class Wake { kNone, kStart, kCancel, kTimeout, kApplied, kButton };
  // What a step does once its apply is done, with the apply's outcome.
  using Then = std::move_only_function<void(platform::Expected<void>)>;

  void post();  // with mu_ held
  void work();
  // One apply of a lighting plan, with the warning its failure logs.
  struct Lighting {
    const TaskCommand* cmd;
    ptl::DesiredState state;
    std::string_view failure;
  };

  void start();
  void resume();
  void light(size_t i);
  void lit();
  void startTimer();
  void saveRecord();
  bool released();
  void onButton(const ptl::ButtonEvent& ev);
  void confirm(const ptl::ButtonEvent& ev, const TaskCommand* next, std::function<void()> after);
  void report(const TaskCommand* next);
  void applyThen(const std::string& ip, int64_t unit, ptl::DesiredState s, Then then);
  void finish(std::string_view state);

  Engine& engine_;
  const Task task_;
  std::vector<std::string> ips_;
  std::set<std::pair<std::string, int64_t>> units_;  // every unit of the task
  platform::Context ctx_;

  // Progress of the mode, touched only by the running step.
  std::set<std::pair<std::string, int64_t>> awaited_;  // confirm
  std::vector<TaskCommand> order_;                     // guide, by priority
  size_t step_ = 0;                                    // guide
  Then then_;                                          // after the apply under way
  std::vector<Lighting> plan_;                         // the lighting under way
  std::optional<Resumed> resumed_;
  // When the time-out falls; set once the timer runs (or from the record).
  std::optional<std::chrono::system_clock::time_point> deadline_;

  std::mutex mu_;
  std::deque<ptl::ButtonEvent> queue_;
  bool started_ = false;
  bool applying_ = false;                            // an apply is under way
  std::optional<platform::Expected<void>> applied_;  // its outcome, once in
  bool scheduled_ = false;
  bool cancelled_ = false;
  bool timed_out_ = false;
  bool done_ = false;
  bool released_ = false;
  std::condition_variable idle_;  // signalled when no step is posted or runs
  platform::Timer timer_;
  std::unique_ptr<platform::Context::Callback> on_cancel_;
};

}  // namespace slotd::scenario
