#include "slotd/src/bus/scheduler.hpp"

#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/metrics.hpp"
#include "slotd/src/ptl/pool.hpp"

namespace slotd::bus {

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
  return "read";
}

Scheduler::Scheduler(std::string ip, ptl::Pool& pool, std::chrono::nanoseconds broadcast_delay,
                     Metrics metrics, Limits limits)
    : ip_(std::move(ip)),
      pool_(pool),
      broadcast_delay_(broadcast_delay),
      metrics_(metrics),
      limits_(limits) {}

Scheduler::~Scheduler() = default;

size_t Scheduler::QueueLength() const {
  std::lock_guard lock(mu_);
  return priority_.size() + normal_.size();
}

Expected<std::vector<uint16_t>> Scheduler::SubmitWrite(uint8_t unit, uint16_t address,
                                                       std::vector<uint16_t> values) {
  auto pending = EnqueueWrite(unit, address, std::move(values));
  if (!pending) return std::unexpected(pending.error());
  return Await(*pending);
}

Expected<std::vector<uint16_t>> Scheduler::SubmitBroadcast(uint16_t address,
                                                           std::vector<uint16_t> values) {
  auto cmd = std::make_unique<Command>();
  cmd->type = CommandType::kBroadcast;
  cmd->unit = 0;
  cmd->address = address;
  cmd->values = std::move(values);
  return submit(std::move(cmd));
}

Expected<std::vector<uint16_t>> Scheduler::SubmitRead(uint8_t unit, uint16_t address,
                                                      uint16_t count) {
  auto cmd = std::make_unique<Command>();
  cmd->type = CommandType::kRead;
  cmd->unit = unit;
  cmd->address = address;
  cmd->count = count;
  return submit(std::move(cmd));
}

Expected<Pending> Scheduler::EnqueueWrite(uint8_t unit, uint16_t address,
                                          std::vector<uint16_t> values,
                                          std::vector<WriteStep> then) {
  auto cmd = std::make_unique<Command>();
  cmd->type = CommandType::kWrite;
  cmd->unit = unit;
  cmd->address = address;
  cmd->values = std::move(values);
  cmd->then = std::move(then);
  return enqueue(std::move(cmd));
}

Expected<Pending> Scheduler::enqueue(std::unique_ptr<Command> cmd) {
  Pending pending;
  pending.type = cmd->type;
  pending.result = cmd->result.get_future();
  {
    std::unique_lock lock(mu_);
    auto& queue = cmd->type == CommandType::kRead ? normal_ : priority_;
    const size_t capacity =
        cmd->type == CommandType::kRead ? limits_.normal_capacity : limits_.priority_capacity;
    if (!space_cv_.wait_for(lock, limits_.queue_timeout, [&] { return queue.size() < capacity; }))
      return platform::Fail(
          fmt::format("scheduler {}: {} queue timeout", ip_, OperationName(pending.type)),
          platform::ErrorKind::kDeadline);
    queue.push_back(std::move(cmd));
  }
  work_cv_.notify_one();
  pending.deadline = std::chrono::steady_clock::now() + limits_.result_timeout;
  return pending;
}

Expected<std::vector<uint16_t>> Scheduler::Await(Pending& pending) const {
  if (pending.result.wait_until(pending.deadline) != std::future_status::ready)
    return platform::Fail(
        fmt::format("scheduler {}: {} result timeout", ip_, OperationName(pending.type)),
        platform::ErrorKind::kDeadline);
  Result r = pending.result.get();
  if (r.error) return std::unexpected(std::move(*r.error));
  return std::move(r.registers);
}

Expected<std::vector<uint16_t>> Scheduler::submit(std::unique_ptr<Command> cmd) {
  auto pending = enqueue(std::move(cmd));
  if (!pending) return std::unexpected(pending.error());
  return Await(*pending);
}

Expected<void> Scheduler::Run(const platform::Context& ctx) {
  platform::log::Info("bus scheduler started", {{"ip", ip_}});
  auto wake = ctx.OnDone([this] {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    work_cv_.notify_all();
  });
  for (;;) {
    std::unique_ptr<Command> cmd;
    {
      std::unique_lock lock(mu_);
      work_cv_.wait(
          lock, [&] { return stopping_ || ctx.Done() || !priority_.empty() || !normal_.empty(); });
      if (stopping_ || ctx.Done()) break;
      auto& queue = !priority_.empty() ? priority_ : normal_;
      cmd = std::move(queue.front());
      queue.pop_front();
    }
    space_cv_.notify_all();
    Result r = execute(*cmd, ctx);
    for (auto& step : cmd->then) {
      if (r.error) break;
      Command next;
      next.type = CommandType::kWrite;
      next.unit = cmd->unit;
      next.address = step.address;
      next.values = std::move(step.values);
      r = execute(next, ctx);
    }
    cmd->result.set_value(std::move(r));
  }

  // Answer whatever is still queued with the cancellation.
  const platform::Error canceled =
      ctx.Err().value_or(platform::Error("context canceled", platform::ErrorKind::kCanceled));
  std::deque<std::unique_ptr<Command>> left;
  {
    std::lock_guard lock(mu_);
    for (auto& c : priority_) left.push_back(std::move(c));
    for (auto& c : normal_) left.push_back(std::move(c));
    priority_.clear();
    normal_.clear();
    stopping_ = false;
  }
  space_cv_.notify_all();
  for (auto& c : left) c->result.set_value(Result{{}, canceled});
  if (metrics_.queue_length) metrics_.queue_length->With({ip_}).Set(0);
  platform::log::Info("bus scheduler stopped", {{"ip", ip_}});
  return std::unexpected(canceled);
}

Result Scheduler::execute(Command& cmd, const platform::Context& ctx) {
  const auto start = std::chrono::steady_clock::now();
  Result out;
  Expected<void> r = pool_.WithConn(ip_, [&](ptl::Conn& conn) -> Expected<void> {
    switch (cmd.type) {
      case CommandType::kRead: {
        auto regs = conn.ReadRegisters(cmd.unit, cmd.address, cmd.count);
        if (!regs) return std::unexpected(regs.error());
        out.registers = std::move(*regs);
        return {};
      }
      case CommandType::kWrite:
        return conn.WriteRegisters(cmd.unit, cmd.address, cmd.values);
      case CommandType::kBroadcast: {
        auto w = conn.WriteRegisters(0, cmd.address, cmd.values);
        // The units need the pause to act on the broadcast; the connection
        // stays held, so nothing else reaches the bus meanwhile.
        if (w) platform::SleepFor(ctx, broadcast_delay_);
        return w;
      }
    }
    return {};
  });
  if (!r) out.error = r.error();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  record(cmd.type, r.has_value(), seconds);
  return out;
}

void Scheduler::record(CommandType type, bool ok, double seconds) {
  const std::string op(OperationName(type));
  if (metrics_.requests) metrics_.requests->With({ip_, op, ok ? "ok" : "error"}).Inc();
  if (metrics_.duration) metrics_.duration->With({ip_, op}).Observe(seconds);
  if (metrics_.queue_length)
    metrics_.queue_length->With({ip_}).Set(static_cast<double>(QueueLength()));
}

}  // namespace slotd::bus
