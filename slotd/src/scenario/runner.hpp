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
// The mailbox and its flags are guarded by mu_; the status belongs to the
// engine's lock (Engine::mu_), the mode's progress (awaited set, step) only
// to the step that runs.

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
  Runner(Engine& engine, Task task, TaskStatus initial);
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

 private:
  enum class Wake { kNone, kStart, kCancel, kTimeout, kApplied, kButton };
  // What a step does once its apply is done, with the apply's outcome.
  using Then = std::move_only_function<void(platform::Expected<void>)>;

  void post();  // with mu_ held
  void work();
  void start();
  void light(size_t i);
  void lit();
  void startTimer();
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

  std::mutex mu_;
  std::deque<ptl::ButtonEvent> queue_;
  bool started_ = false;
  bool applying_ = false;                            // an apply is under way
  std::optional<platform::Expected<void>> applied_;  // its outcome, once in
  bool scheduled_ = false;
  bool cancelled_ = false;
  bool timed_out_ = false;
  bool done_ = false;
  platform::Timer timer_;
  std::unique_ptr<platform::Context::Callback> on_cancel_;
};

}  // namespace slotd::scenario
