#pragma once
// Scheduler: the single worker of one device's bus. Commands wait in two
// bounded queues, the priority lane before the normal lane at every command
// boundary, and run one at a time on the worker through functions the
// service supplies (a Modbus exchange through its connection pool, an HTTP
// call to a relay board, ...). Owns the two queues and the lock that guards
// them; submitters wait on their command's own result and touch nothing
// else.
//
// Limits: a submitter waits at most the queue limit for room and then the
// result limit for the outcome, whatever its own context says. A scheduler
// whose loop has stopped refuses new commands at once and fails what was
// queued, so nobody waits on a bus that is no longer served.
//
// Two ways in: Submit/Enqueue, for a caller that is a thread of its own and
// may block on room and on the result; and Post, for work that must hold no
// thread while a bus is slow or dead (task steps run on a shared pool): it
// returns at once, a command that finds its queue full waits for room in an
// overflow list instead of on the caller's thread, and both limits are kept
// by the process timer.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/bus/items.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"

namespace platform::metrics {
class Counter;
class CounterVec;
class Gauge;
class GaugeVec;
class Histogram;
class HistogramVec;
}  // namespace platform::metrics

namespace foundation::bus {

// The metrics a scheduler updates; any may be absent. Labels are given by
// position: the device first, then the operation, then the status.
struct Metrics {
  platform::metrics::CounterVec* requests = nullptr;    // {device, operation, status}
  platform::metrics::HistogramVec* duration = nullptr;  // {device, operation}
  platform::metrics::GaugeVec* queue_length = nullptr;  // {device}
};

struct Limits {
  size_t priority_capacity = 64;
  size_t normal_capacity = 512;
  std::chrono::milliseconds queue_timeout{std::chrono::seconds(15)};
  std::chrono::milliseconds result_timeout{std::chrono::seconds(15)};
};

enum class Lane { kPriority, kNormal };

// Step: one exchange with the device, run on the worker thread. The context
// ends when the scheduler stops; a pause inside a step should observe it.
using Step = std::function<platform::Expected<void>(const platform::Context&)>;
// Admit decides, when the worker takes the command up, whether it may still
// reach the device; an error fails the command without running it.
using Admit = std::function<platform::Expected<void>()>;

struct Command {
  // Names the command in the metrics and in the time-out texts ("write").
  std::string operation;
  Lane lane = Lane::kNormal;
  Admit admit;  // optional
  // Run in order while each succeeds; each is counted as one request.
  std::vector<Step> steps;
};

// Done receives a posted command's outcome exactly once: on the worker
// thread, on the timer thread (a time-out) or on the posting thread (a
// refusal). It must be short and must not block.
using Done = std::move_only_function<void(platform::Expected<void>)>;

// Pending: a queued command's outcome and the time by which it is due.
struct Pending {
  std::shared_future<platform::Expected<void>> result;
  std::chrono::steady_clock::time_point deadline;
  std::string operation;
};

// From when an await counts the result limit.
enum class Since {
  kQueued,  // the moment the command was queued
  kNow,     // the moment the caller starts waiting
};

class Scheduler {
 public:
  Scheduler(std::string device, Metrics metrics = {}, Limits limits = {});
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Run is the worker loop. When ctx ends it stops taking commands, answers
  // every queued one with the cancellation and returns that error.
  platform::Expected<void> Run(const platform::Context& ctx);

  // Submit queues a command and waits for its outcome.
  platform::Expected<void> Submit(Command cmd);
  // Enqueue queues a command without waiting for the device: callers with
  // many commands keep the bus busy by queueing ahead and collecting the
  // outcomes with Await. It waits at most the queue limit for room.
  platform::Expected<Pending> Enqueue(Command cmd);
  platform::Expected<void> Await(const Pending& pending, Since since = Since::kQueued) const;
  // Post queues a command and returns at once. `done` gets the outcome, the
  // queue-timeout error when no room came within the queue limit, or the
  // result-timeout error when the result did not come within the result
  // limit of the command entering its queue (the command still runs then,
  // and its result is dropped).
  void Post(Command cmd, Done done);
  // EnqueueItems queues a command of many items (foundation/bus/items.hpp)
  // and returns at once; the items' outcomes land in cmd.outcomes, which
  // gets the refusal or the cancellation for every item when the command
  // is not run. It waits at most the queue limit for room.
  platform::Expected<void> EnqueueItems(ItemsCommand cmd);

  const std::string& Device() const { return device_; }
  const Limits& Limit() const { return limits_; }
  // Exchanges waiting in both queues: one per command, one per item of a
  // command of items until the worker takes the item up.
  size_t QueueLength() const;
  // Stopped: the loop has ended and commands are refused.
  bool Stopped() const;

 private:
  struct Reply;
  struct Queued {
    Command cmd;
    // Gets the outcome once the worker has run the command.
    std::move_only_function<void(platform::Expected<void>)> answer;
    std::shared_ptr<Reply> reply;         // posted commands only
    std::unique_ptr<ItemsCommand> items;  // a command of items: cmd is unused
  };
  using Queue = std::deque<std::unique_ptr<Queued>>;
  // The series one operation updates, looked up once: the series of a
  // device are never deleted, so the pointers stay valid.
  struct Series {
    platform::metrics::Counter* ok = nullptr;
    platform::metrics::Counter* error = nullptr;
    platform::metrics::Histogram* duration = nullptr;
  };
  platform::Expected<void> execute(Command& cmd, const platform::Context& ctx);
  platform::Expected<void> executeItems(ItemsCommand& cmd, const platform::Context& ctx);
  void run(Queued& q, const platform::Context& ctx);
  // takeFront pops the first command of a lane; with mu_ held.
  std::unique_ptr<Queued> takeFront(bool priority, std::vector<std::shared_ptr<Reply>>& started);
  // itemShown sets what the running command of items adds to the queue
  // length from `before` to `after`.
  void itemShown(size_t before, size_t after);
  // Weight: what a queued command adds to the queue length; Shown: what the
  // running command of items adds while item i runs.
  static size_t Weight(const Queued& q) {
    return q.items ? Shown(*q.items, q.items->outcomes->Count()) : 1;
  }
  static size_t Shown(const ItemsCommand& c, size_t unstarted) {
    return c.window ? std::min(unstarted, c.window) : unstarted;
  }
  // servePriority runs the priority commands waiting now, between two items
  // of a command of items; on the worker, never nested.
  void servePriority(const platform::Context& ctx);
  // push queues q in its lane, waiting at most the queue limit for room.
  platform::Expected<void> push(std::unique_ptr<Queued> q, bool priority,
                                const std::string& operation);
  Series& seriesOf(const std::string& operation);
  void record(const std::string& operation, Series& series, bool ok, double seconds);
  void setQueueGauge(size_t length);
  void drain(const platform::Error& err);
  // admitWaiting moves posted commands from the overflow list of `lane`
  // into its queue while there is room; the replies whose result limit
  // starts now are appended to `started`. With mu_ held.
  void admitWaiting(bool priority, std::vector<std::shared_ptr<Reply>>& started);
  void startResultLimits(const std::vector<std::shared_ptr<Reply>>& started) const;

  const std::string device_;
  const Metrics metrics_;
  const Limits limits_;
  platform::metrics::Gauge* const queue_gauge_;
  // Touched by the worker alone.
  std::map<std::string, Series, std::less<>> series_;
  bool serving_priority_ = false;

  mutable std::mutex mu_;
  std::condition_variable work_cv_;   // a command arrived or the loop stops
  std::condition_variable space_cv_;  // a queue has room again, or the loop stopped
  Queue priority_;
  Queue normal_;
  // Posted commands waiting for room, per lane, in order of posting.
  Queue priority_waiting_;
  Queue normal_waiting_;
  size_t waiting_ = 0;     // what QueueLength reports
  bool stopping_ = false;  // Run's context ended
  bool stopped_ = false;   // the loop is gone; new commands are refused
};

// Canceled: the error of commands refused or dropped by a stopped scheduler.
platform::Error Canceled();

}  // namespace foundation::bus
