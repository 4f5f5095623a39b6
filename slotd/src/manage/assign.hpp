#pragma once
// The ID-assignment job: the units on one controller's bus are put into the
// "Assign Id" state with broadcasts, then offered one ID after another; an
// ID counts as assigned once a unit answers at it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/context.hpp"
#include "slotd/src/apply/assign_tracker.hpp"

namespace slotd::bus {
class Scheduler;
}

namespace slotd::manage {

struct AssignRange {
  std::string ip;
  int64_t first = 0;  // the first ID offered
  int64_t last = 0;   // the controller's end of range
};

// How long one offered ID is waited for: at most kAssignReads reads, and no
// longer than `id_wait` in all, so a bus whose reads time out cannot keep a
// controller's writers refused for hours.
inline constexpr int kAssignReads = 999;
inline constexpr auto kAssignReadPause = std::chrono::milliseconds(10);
inline constexpr auto kAssignIDWait = std::chrono::seconds(10);

// RunAssignJob runs the job over the bus and unregisters it from the
// tracker on every way out.
void RunAssignJob(std::shared_ptr<bus::Scheduler> scheduler, apply::AssignTracker& tracker,
                  apply::AssignTracker::Job job, AssignRange range,
                  std::chrono::milliseconds id_wait);

// RunDemoAssignJob walks the IDs without bus traffic, 50 ms each.
void RunDemoAssignJob(apply::AssignTracker& tracker, apply::AssignTracker::Job job,
                      AssignRange range);

}  // namespace slotd::manage
