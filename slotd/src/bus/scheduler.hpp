#pragma once
// Scheduler: the bus of one controller. A thin layer over the generic
// per-device scheduler that turns register reads, writes and broadcasts into
// commands run through the connection pool, so that writes and broadcasts
// (priority) overtake reads (normal) at every command boundary. A broadcast
// keeps the controller's connection for the broadcast delay afterwards, so
// nothing else reaches the bus while the units act on it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/bus/scheduler.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "slotd/src/bus/command.hpp"

namespace slotd::ptl {
class Pool;
}

namespace slotd::bus {

using foundation::bus::Admit;
using foundation::bus::Done;
using foundation::bus::Limits;
using foundation::bus::Metrics;
using foundation::bus::Since;

// Pending: a queued write and the time by which its result is due.
using Pending = foundation::bus::Pending;

// PendingRead: a queued read; the registers land in `regs` once it is done.
struct PendingRead {
  Pending pending;
  std::shared_ptr<std::vector<uint16_t>> regs;
};

class Scheduler {
 public:
  Scheduler(std::string ip, ptl::Pool& pool, std::chrono::nanoseconds broadcast_delay,
            Metrics metrics = {}, Limits limits = {});
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  platform::Expected<void> Run(const platform::Context& ctx) { return bus_.Run(ctx); }

  // The Submit calls queue a command and wait for its result. `admit`, when
  // given, is asked again when the bus takes the command up.
  platform::Expected<std::vector<uint16_t>> SubmitWrite(uint8_t unit, uint16_t address,
                                                        std::vector<uint16_t> values,
                                                        Admit admit = {});
  platform::Expected<std::vector<uint16_t>> SubmitBroadcast(uint16_t address,
                                                            std::vector<uint16_t> values,
                                                            Admit admit = {});
  platform::Expected<std::vector<uint16_t>> SubmitRead(uint8_t unit, uint16_t address,
                                                       uint16_t count);

  // EnqueueRead queues a read without waiting for the bus, so a caller with
  // many reads keeps the bus busy while it handles the answers; AwaitRead
  // collects one. Each read stays a command of its own: writes still
  // overtake reads at every command boundary.
  platform::Expected<PendingRead> EnqueueRead(uint8_t unit, uint16_t address, uint16_t count);
  platform::Expected<std::vector<uint16_t>> AwaitRead(const PendingRead& read) const;

  // EnqueueWrite queues the write of one unit, followed by `then` (each made
  // only when the writes before it succeeded), without waiting for the bus.
  platform::Expected<Pending> EnqueueWrite(uint8_t unit, uint16_t address,
                                           std::vector<uint16_t> values,
                                           std::vector<WriteStep> then = {}, Admit admit = {});
  platform::Expected<void> Await(const Pending& pending, Since since = Since::kQueued) const {
    return bus_.Await(pending, since);
  }
  // EnqueueWrites: EnqueueWrite of a list of writes to one unit (at least
  // one), such as ptl::StateWrites gives.
  platform::Expected<Pending> EnqueueWrites(uint8_t unit, std::vector<ptl::RegisterWrite> writes,
                                            Admit admit = {});
  // PostWrites queues the same command and returns at once, holding no
  // thread while the bus is busy or dead: `done` gets the outcome or the
  // scheduler's queue or result time-out (foundation::bus::Scheduler::Post).
  void PostWrites(uint8_t unit, std::vector<ptl::RegisterWrite> writes, Admit admit, Done done);

  const std::string& IP() const { return ip_; }
  size_t QueueLength() const { return bus_.QueueLength(); }
  const Limits& Limit() const { return bus_.Limit(); }

 private:
  foundation::bus::Step writeStep(uint8_t unit, uint16_t address, std::vector<uint16_t> values);
  platform::Expected<foundation::bus::Command> writeCommand(uint8_t unit,
                                                            std::vector<ptl::RegisterWrite> writes,
                                                            Admit admit);

  const std::string ip_;
  ptl::Pool& pool_;
  const std::chrono::nanoseconds broadcast_delay_;
  foundation::bus::Scheduler bus_;
};

}  // namespace slotd::bus
