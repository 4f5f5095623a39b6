/*
 * Turns register requests for one controller into commands whose steps run later, when the bus
 * takes them up. Each step borrows the controller's connection from the pool only while it runs.
 * Writes to a single unit all pass through writeCommand, so its checks and lane hold for waiting,
 * queued and posted writes alike. Reads and batches leave their results in memory shared by the
 * caller and the queued command, which therefore stays valid when either side lets go first.
 */
#include "slotd/src/bus/scheduler.hpp"

#include <fmt/format.h>

#include "platform/modbus_client.hpp"
#include "slotd/src/ptl/pool.hpp"

namespace slotd::bus {

using foundation::bus::Command;
using foundation::bus::Lane;
using platform::Context;
using platform::Expected;

std::string_view OperationName(CommandType t) {
  switch (t) {
    case CommandType::kRead:
      return "read";
    case CommandType::kWrite:
      return "write";
    case CommandType::kBroadcast:
      return "broadcast";
  }
  // Reached only by a value outside the enum.
  return "read";
}

namespace {

// addressable refuses unit IDs above 247 before they are queued: the
// protocol reserves them and no request can reach such a unit.
Expected<void> addressable(uint8_t unit) {
  // 247 still passes and 248 is the first to be refused.
  if (unit > platform::modbus::kMaxUnit)
    return platform::Fail(fmt::format("unit {} is not a bus address", unit));
  return {};
}

}  // namespace

// bus_ is declared last in the class, so ip_ is already built when it is passed on here. It is
// also destroyed first, while the members that queued steps reach through `this` still exist.
Scheduler::Scheduler(std::string ip, ptl::Pool& pool, std::chrono::nanoseconds broadcast_delay,
                     Metrics metrics, Limits limits)
    : ip_(std::move(ip)),
      pool_(pool),
      broadcast_delay_(broadcast_delay),
      bus_(ip_, metrics, limits) {}

Scheduler::~Scheduler() = default;

foundation::bus::Step Scheduler::writeStep(uint8_t unit, uint16_t address,
                                           std::vector<uint16_t> values) {
  // The values are owned by the step, since the caller's list is gone by the time the bus runs it.
  return [this, unit, address, values = std::move(values)](const Context&) {
    return pool_.WithConn(
        ip_, [&](ptl::Conn& conn) { return conn.WriteRegisters(unit, address, values); });
  };
}

Expected<Command> Scheduler::writeCommand(uint8_t unit, std::vector<ptl::RegisterWrite> writes,
                                          Admit admit) {
  if (auto ok = addressable(unit); !ok) return std::unexpected(ok.error());
  if (writes.empty()) return platform::Fail("no register to write");
  Command cmd;
  cmd.operation = OperationName(CommandType::kWrite);
  cmd.lane = Lane::kPriority;
  cmd.admit = std::move(admit);
  // One step per write, in list order; the order matters because a later write is made only when
  // those before it succeeded.
  for (auto& w : writes) cmd.steps.push_back(writeStep(unit, w.address, std::move(w.values)));
  return cmd;
}

Expected<Pending> Scheduler::EnqueueWrites(uint8_t unit, std::vector<ptl::RegisterWrite> writes,
                                           Admit admit) {
  auto cmd = writeCommand(unit, std::move(writes), std::move(admit));
  if (!cmd) return std::unexpected(cmd.error());
  return bus_.Enqueue(std::move(*cmd));
}

void Scheduler::PostWrites(uint8_t unit, std::vector<ptl::RegisterWrite> writes, Admit admit,
                           Done done) {
  auto cmd = writeCommand(unit, std::move(writes), std::move(admit));
  // A refused unit or an empty list calls `done` right here, on the caller's thread and before
  // PostWrites returns, so the caller must not hold a lock that `done` takes.
  if (!cmd) return done(std::unexpected(cmd.error()));
  bus_.Post(std::move(*cmd), std::move(done));
}

Expected<Pending> Scheduler::EnqueueWrite(uint8_t unit, uint16_t address,
                                          std::vector<uint16_t> values, std::vector<WriteStep> then,
                                          Admit admit) {
  std::vector<ptl::RegisterWrite> writes;
  writes.reserve(1 + then.size());
  // The command's own write goes first: with two entries in `then` the list has three writes, made
  // in that order.
  writes.push_back({address, std::move(values)});
  for (auto& step : then) writes.push_back(std::move(step));
  return EnqueueWrites(unit, std::move(writes), std::move(admit));
}

Expected<std::vector<uint16_t>> Scheduler::SubmitWrite(uint8_t unit, uint16_t address,
                                                       std::vector<uint16_t> values, Admit admit) {
  auto pending = EnqueueWrite(unit, address, std::move(values), {}, std::move(admit));
  if (!pending) return std::unexpected(pending.error());
  if (auto r = Await(*pending); !r) return std::unexpected(r.error());
  // A write has no registers to give back, so success is an empty list.
  return std::vector<uint16_t>{};
}

Expected<std::vector<uint16_t>> Scheduler::SubmitBroadcast(uint16_t address,
                                                           std::vector<uint16_t> values,
                                                           Admit admit) {
  Command cmd;
  cmd.operation = OperationName(CommandType::kBroadcast);
  cmd.lane = Lane::kPriority;
  cmd.admit = std::move(admit);
  cmd.steps.push_back([this, address, values = std::move(values)](const Context& ctx) {
    return pool_.WithConn(ip_, [&](ptl::Conn& conn) -> Expected<void> {
      // Unit 0 is the Modbus broadcast address, which units do not answer, so success says nothing
      // about whether a unit acted on the write. The pause is skipped when the write failed.
      auto w = conn.WriteRegisters(0, address, values);
      // The units need the pause to act on the broadcast; the connection
      // stays held, so nothing else reaches the bus meanwhile.
      if (w) platform::SleepFor(ctx, broadcast_delay_);
      return w;
    });
  });
  if (auto r = bus_.Submit(std::move(cmd)); !r) return std::unexpected(r.error());
  return std::vector<uint16_t>{};
}

Expected<PendingRead> Scheduler::EnqueueRead(uint8_t unit, uint16_t address, uint16_t count) {
  if (auto ok = addressable(unit); !ok) return std::unexpected(ok.error());
  // The worker fills the buffer; it outlives a submitter that gave up.
  auto out = std::make_shared<std::vector<uint16_t>>();
  Command cmd;
  cmd.operation = OperationName(CommandType::kRead);
  cmd.lane = Lane::kNormal;
  // Nobody waits for a reading past the result limit: a read still queued
  // then (behind a dead unit, say) is dropped instead of taking bus time.
  const auto due = std::chrono::steady_clock::now() + bus_.Limit().result_timeout;
  // Asked when the bus takes the read up: with a limit of 5 s, a read reached after 5.1 s fails
  // here without a request on the wire.
  cmd.admit = [due]() -> Expected<void> {
    if (std::chrono::steady_clock::now() > due)
      return platform::Fail("read abandoned", platform::ErrorKind::kDeadline);
    return {};
  };
  cmd.steps.push_back([this, unit, address, count, out](const Context&) {
    return pool_.WithConn(ip_, [&](ptl::Conn& conn) -> Expected<void> {
      auto regs = conn.ReadRegisters(unit, address, count);
      if (!regs) return std::unexpected(regs.error());
      *out = std::move(*regs);
      return {};
    });
  });
  auto pending = bus_.Enqueue(std::move(cmd));
  if (!pending) return std::unexpected(pending.error());
  return PendingRead{std::move(*pending), std::move(out)};
}

Expected<PendingBatch> Scheduler::EnqueueWriteBatch(std::vector<UnitWrites> units, ItemAdmit admit,
                                                    size_t window) {
  // Every unit is checked before anything is queued, so one bad entry refuses the whole batch and
  // no unit is written.
  for (const auto& u : units) {
    if (auto ok = addressable(u.unit); !ok) return std::unexpected(ok.error());
    if (u.writes.empty()) return platform::Fail("no register to write");
  }
  PendingBatch pending;
  // Slot i belongs to units[i]. The count has to be taken here, because the list is moved into the
  // run callback below.
  pending.outcomes = std::make_shared<ItemOutcomes>(units.size());
  foundation::bus::ItemsCommand cmd;
  cmd.operation = OperationName(CommandType::kWrite);
  cmd.priority = true;
  cmd.window = window;
  cmd.admit = std::move(admit);
  cmd.outcomes = pending.outcomes;
  cmd.run = [this, units = std::move(units)](size_t i,
                                             foundation::bus::Exchanges& ex) -> Expected<void> {
    const UnitWrites& u = units[i];
    for (const auto& w : u.writes) {
      // Each write is an exchange of its own and takes the connection anew, so it is not held from
      // one write to the next. The first failure skips the rest of this unit's writes and becomes
      // its outcome.
      auto r = ex.Run([&] {
        return pool_.WithConn(
            ip_, [&](ptl::Conn& conn) { return conn.WriteRegisters(u.unit, w.address, w.values); });
      });
      if (!r) return r;
    }
    return {};
  };
  if (auto r = bus_.EnqueueItems(std::move(cmd)); !r) return std::unexpected(r.error());
  pending.deadline = std::chrono::steady_clock::now() + bus_.Limit().result_timeout;
  return pending;
}

Expected<PendingBatch> Scheduler::EnqueueReadBatch(std::shared_ptr<ReadBatch> batch) {
  for (uint8_t unit : batch->units)
    if (auto ok = addressable(unit); !ok) return std::unexpected(ok.error());
  const size_t n = batch->units.size();
  // Sized before queueing, because the bus writes straight into these buffers; they must not be
  // resized while the batch is queued. With 3 units and a count of 4 there are 12 words, and unit
  // 2 owns words 8 to 11. A unit that was not read may keep its zeros, so only its outcome tells
  // them from a real reading of 0.
  batch->first_regs.assign(n * batch->first.count, 0);
  batch->second_regs.assign(n * batch->second.count, 0);
  batch->has_second.assign(n, 0);
  PendingBatch pending;
  pending.outcomes = std::make_shared<ItemOutcomes>(n);
  foundation::bus::ItemsCommand cmd;
  cmd.operation = OperationName(CommandType::kRead);
  cmd.priority = false;
  cmd.outcomes = pending.outcomes;
  // Nobody waits for a reading past the result limit: a unit still unread
  // then (behind a dead unit, say) is dropped instead of taking bus time.
  const auto due = std::chrono::steady_clock::now() + bus_.Limit().result_timeout;
  cmd.admit = [due](size_t) -> Expected<void> {
    if (std::chrono::steady_clock::now() > due)
      return platform::Fail("read abandoned", platform::ErrorKind::kDeadline);
    return {};
  };
  // The callback shares ownership of the batch, so the buffers outlive a caller that stops
  // waiting.
  cmd.run = [this, batch](size_t i, foundation::bus::Exchanges& ex) -> Expected<void> {
    ReadBatch& b = *batch;
    const uint8_t unit = b.units[i];
    auto read = [&](Registers range, uint16_t* out) {
      return ex.Run([&] {
        return pool_.WithConn(ip_, [&](ptl::Conn& conn) {
          return conn.ReadInto(unit, range.address, std::span<uint16_t>(out, range.count));
        });
      });
    };
    auto r = read(b.first, b.first_regs.data() + i * b.first.count);
    // The second read is made whatever the first gave, as two reads queued
    // back to back would be.
    if (b.second.count > 0 && read(b.second, b.second_regs.data() + i * b.second.count))
      b.has_second[i] = 1;
    // Only the first read decides the outcome. has_second can be set for a unit whose outcome is
    // an error, so check the outcome before using either range.
    return r;
  };
  if (auto r = bus_.EnqueueItems(std::move(cmd)); !r) return std::unexpected(r.error());
  // The same instant that admit compares with, so the wait is due to end just when the bus begins
  // to drop unread units.
  pending.deadline = due;
  return pending;
}

void Scheduler::CollectBatch(const PendingBatch& pending, std::string_view operation, Since since,
                             const std::function<void(size_t i, const Expected<void>& r)>& take,
                             size_t wake_every) const {
  const platform::Error timeout(fmt::format("scheduler {}: {} result timeout", ip_, operation),
                                platform::ErrorKind::kDeadline);
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Left unset for Since::kNow, so that Collect is given only the limit per unit and no common
  // end.
  if (since == Since::kQueued) deadline = pending.deadline;
  pending.outcomes->Collect(
      std::chrono::duration_cast<std::chrono::milliseconds>(bus_.Limit().result_timeout), deadline,
      timeout, take, wake_every);
}

Expected<std::vector<uint16_t>> Scheduler::AwaitRead(const PendingRead& read) const {
  // After a time-out the buffer is left alone, since the worker may still be filling it.
  if (auto r = Await(read.pending); !r) return std::unexpected(r.error());
  // Ready means the worker is done with the buffer.
  return std::move(*read.regs);
}

Expected<std::vector<uint16_t>> Scheduler::SubmitRead(uint8_t unit, uint16_t address,
                                                      uint16_t count) {
  // The time spent queued counts towards the wait, as Await measures from queueing unless told
  // otherwise.
  auto read = EnqueueRead(unit, address, count);
  if (!read) return std::unexpected(read.error());
  return AwaitRead(*read);
}

}  // namespace slotd::bus
