#pragma once
// Scheduler: the bus of one controller. A thin layer over the generic
// per-device scheduler that turns register reads, writes and broadcasts into
// commands run through the connection pool, so that writes and broadcasts
// (priority) overtake reads (normal) at every command boundary. A broadcast
// keeps the controller's connection for the broadcast delay afterwards, so
// nothing else reaches the bus while the units act on it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

using foundation::bus::ItemAdmit;
using foundation::bus::ItemOutcomes;

// UnitWrites: the writes of one unit in a batch, made in order while each
// succeeds.
struct UnitWrites {
  uint8_t unit = 0;
  std::vector<ptl::RegisterWrite> writes;
};

// Registers: a range of registers to read.
struct Registers {
  uint16_t address = 0;
  uint16_t count = 0;
};

// ReadBatch: the reads of many units as one command. Each unit reads
// `first` and, when `second` has registers, then `second`; a failed second
// read leaves the unit's reading good without it (has_second false).
struct ReadBatch {
  std::vector<uint8_t> units;
  Registers first;
  Registers second;
  // Filled by the bus: unit i's registers start at i * count.
  std::vector<uint16_t> first_regs;
  std::vector<uint16_t> second_regs;
  std::vector<char> has_second;

  std::span<const uint16_t> First(size_t i) const {
    return std::span<const uint16_t>(first_regs).subspan(i * first.count, first.count);
  }
  std::optional<uint16_t> SecondWord(size_t i) const {
    if (!has_second[i] || second.count == 0) return std::nullopt;
    return second_regs[i * second.count];
  }
};

// PendingBatch: a queued batch; each unit's outcome lands in `outcomes`.
struct PendingBatch {
  std::shared_ptr<ItemOutcomes> outcomes;
  std::chrono::steady_clock::time_point deadline;  // the result limit from queueing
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

  // EnqueueWriteBatch queues the writes of many units as one command of
  // the priority lane and returns at once. Each unit is admitted on its
  // own when the bus reaches it and its writes are counted as single
  // writes would be; other writes overtake the batch between two units.
  // `window`: how many of its units show in the queue length at a time.
  platform::Expected<PendingBatch> EnqueueWriteBatch(std::vector<UnitWrites> units,
                                                     ItemAdmit admit = {}, size_t window = 0);
  // EnqueueReadBatch queues the reads of many units as one command of the
  // normal lane: writes overtake it between two units, and a unit the bus
  // reaches only after the result limit is left unread ("read abandoned").
  platform::Expected<PendingBatch> EnqueueReadBatch(std::shared_ptr<ReadBatch> batch);
  // CollectBatch hands each unit's outcome to `take` in unit order. With
  // Since::kQueued the result limit counts from queueing for every unit;
  // with Since::kNow each unit has the limit from when the one before it
  // was done, as if it had been submitted only then. With `wake_every` set
  // the caller gets the outcomes in groups of that many as they come
  // instead of all of them at the end.
  void CollectBatch(const PendingBatch& pending, std::string_view operation, Since since,
                    const std::function<void(size_t i, const platform::Expected<void>& r)>& take,
                    size_t wake_every = 0) const;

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
