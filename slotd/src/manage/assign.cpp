/*
 * Walks a range of unit IDs, either over a real bus or as a timed simulation. Both jobs check the
 * job's context before each ID and leave the tracker entry to the destructor of Finish. The bus
 * job resets the state registers by broadcast before and after the walk, also when cancelled, and
 * in between offers one ID and reads at it until something answers. Broadcast results are ignored:
 * only a successful read counts as an assignment.
 */
#include "slotd/src/manage/assign.hpp"

#include <vector>

#include "platform/log.hpp"
#include "slotd/src/bus/scheduler.hpp"
#include "slotd/src/ptl/constants.hpp"

namespace slotd::manage {

namespace log = platform::log;
using platform::Clock;

namespace {

// IDs 3, 4 and 7 give "[3 4 7]"; an empty list gives "[]".
std::string JoinIDs(const std::vector<int64_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(ids[i]);
  }
  return out + "]";
}

std::string JoinRegs(const std::vector<uint16_t>& regs) {
  std::vector<int64_t> v(regs.begin(), regs.end());
  return JoinIDs(v);
}

// Unregisters the job however the job ends, and only while it still owns
// the controller's entry.
struct Finish {
  apply::AssignTracker& tracker;
  const std::string& ip;
  uint64_t id;
  ~Finish() { tracker.Finish(ip, id); }
};

}  // namespace

void RunAssignJob(std::shared_ptr<bus::Scheduler> scheduler, apply::AssignTracker& tracker,
                  apply::AssignTracker::Job job, AssignRange range,
                  std::chrono::milliseconds id_wait) {
  // Made before any bus traffic so that an exception also unregisters the job. It keeps a
  // reference to range.ip, so range must not be moved from in this function.
  Finish finish{tracker, range.ip, job.id};
  const auto& ctx = job.ctx;
  log::Info("assign_ids started", {{"ip", range.ip}, {"start", range.first}, {"end", range.last}});
  const std::vector<uint16_t> zeros(ptl::kStateRegs, 0);
  (void)scheduler->SubmitBroadcast(0, zeros);
  (void)scheduler->SubmitBroadcast(0, {4});  // every unit into "Assign Id"

  std::vector<int64_t> assigned, not_assigned;
  for (int64_t n = range.first; n <= range.last; ++n) {
    if (ctx.Done()) {
      log::Info("assign_ids cancelled", {{"ip", range.ip}, {"at_id", n}});
      break;
    }
    (void)scheduler->SubmitBroadcast(1, {uint16_t(n)});  // the ID on offer
    bool got = false;
    const auto until = Clock::now() + id_wait;
    // With 10 ms pauses, 999 reads take about 10 s even if each read is instant, so on a slow bus
    // the deadline ends the loop first. It is checked only between reads: one already under way
    // can overrun it.
    for (int attempt = 0; attempt < kAssignReads && !ctx.Done() && Clock::now() < until;
         ++attempt) {
      // The ID is narrowed to eight bits as the bus address, so the caller's range must fit in a
      // byte.
      auto regs = scheduler->SubmitRead(uint8_t(n), 1, ptl::kStateRegs);
      if (regs && !regs->empty()) {
        log::Info("ID assigned", {{"id", n}, {"regs", JoinRegs(*regs)}});
        got = true;
        break;
      }
      // An interrupted pause leaves this ID in not_assigned, and the outer loop stops at its next
      // check.
      if (!platform::SleepFor(ctx, kAssignReadPause)) break;
    }
    (got ? assigned : not_assigned).push_back(n);
  }
  (void)scheduler->SubmitBroadcast(0, zeros);
  log::Info(
      "assign_ids finished",
      {{"ip", range.ip}, {"assigned", JoinIDs(assigned)}, {"not_assigned", JoinIDs(not_assigned)}});
}

void RunDemoAssignJob(apply::AssignTracker& tracker, apply::AssignTracker::Job job,
                      AssignRange range) {
  Finish finish{tracker, range.ip, job.id};
  log::Info("assign_ids started (demo)",
            {{"ip", range.ip}, {"start", range.first}, {"end", range.last}});
  int64_t count = 0;
  for (int64_t n = range.first; n <= range.last; ++n) {
    if (job.ctx.Done()) {
      log::Info("assign_ids cancelled (demo)", {{"ip", range.ip}, {"at_id", n}});
      break;
    }
    ++count;
    // Goes on to the loop head instead of leaving, so the cancellation is logged there with the
    // next ID.
    if (!platform::SleepFor(job.ctx, std::chrono::milliseconds(50))) continue;
  }
  log::Info("assign_ids finished (demo)", {{"ip", range.ip}, {"assigned", count}});
}

}  // namespace slotd::manage
