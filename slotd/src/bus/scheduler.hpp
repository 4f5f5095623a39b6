#pragma once
// Scheduler: the single worker of one controller's bus. It executes one
// command at a time through the connection pool, taking writes and
// broadcasts (priority queue) before reads (normal queue) at every command
// boundary. Owns the two bounded queues and the lock that guards them;
// submitters wait on their command's own result and never touch the rest.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "slotd/src/bus/command.hpp"

namespace platform::metrics {
class CounterVec;
class GaugeVec;
class HistogramVec;
}  // namespace platform::metrics

namespace slotd::ptl {
class Pool;
}

namespace slotd::bus {

// The metrics a scheduler updates; any of them may be absent.
struct Metrics {
  platform::metrics::CounterVec* requests = nullptr;    // {ip, operation, status}
  platform::metrics::HistogramVec* duration = nullptr;  // {ip, operation}
  platform::metrics::GaugeVec* queue_length = nullptr;  // {ip}
};

struct Limits {
  size_t priority_capacity = 64;
  size_t normal_capacity = 512;
  // How long a submitter waits for room in a queue, then for the result.
  std::chrono::milliseconds queue_timeout{std::chrono::seconds(15)};
  std::chrono::milliseconds result_timeout{std::chrono::seconds(15)};
};

class Scheduler {
 public:
  Scheduler(std::string ip, ptl::Pool& pool, std::chrono::nanoseconds broadcast_delay,
            Metrics metrics = {}, Limits limits = {});
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Run is the worker loop; it returns the context's error when the context
  // ends, after answering every command still queued with that error.
  platform::Expected<void> Run(const platform::Context& ctx);

  // The Submit calls queue a command and wait for its result; they wait at
  // most the queue limit for room and then the result limit for the answer,
  // whatever the caller's own context says.
  platform::Expected<std::vector<uint16_t>> SubmitWrite(uint8_t unit, uint16_t address,
                                                        std::vector<uint16_t> values);
  platform::Expected<std::vector<uint16_t>> SubmitBroadcast(uint16_t address,
                                                            std::vector<uint16_t> values);
  platform::Expected<std::vector<uint16_t>> SubmitRead(uint8_t unit, uint16_t address,
                                                       uint16_t count);

  // EnqueueWrite queues the write of one unit, followed by `then` (each made
  // only when the writes before it succeeded), and returns without waiting
  // for the bus: callers that have many units to write keep the bus busy by
  // queueing ahead and collecting the outcomes in order with Await. It waits
  // at most the queue limit for room.
  platform::Expected<Pending> EnqueueWrite(uint8_t unit, uint16_t address,
                                           std::vector<uint16_t> values,
                                           std::vector<WriteStep> then = {});
  // Await waits for a queued command until its result limit, counted from
  // when it was queued.
  platform::Expected<std::vector<uint16_t>> Await(Pending& pending) const;

  const std::string& IP() const { return ip_; }
  // Commands waiting in both queues.
  size_t QueueLength() const;

 private:
  platform::Expected<std::vector<uint16_t>> submit(std::unique_ptr<Command> cmd);
  platform::Expected<Pending> enqueue(std::unique_ptr<Command> cmd);
  Result execute(Command& cmd, const platform::Context& ctx);
  void record(CommandType type, bool ok, double seconds);

  const std::string ip_;
  ptl::Pool& pool_;
  const std::chrono::nanoseconds broadcast_delay_;
  const Metrics metrics_;
  const Limits limits_;

  mutable std::mutex mu_;
  std::condition_variable work_cv_;   // a command arrived or the context ended
  std::condition_variable space_cv_;  // a queue has room again
  std::deque<std::unique_ptr<Command>> priority_;
  std::deque<std::unique_ptr<Command>> normal_;
  bool stopping_ = false;  // set under mu_ when Run's context ends
};

}  // namespace slotd::bus
