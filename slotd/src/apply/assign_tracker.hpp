#pragma once
// AssignTracker knows on which controllers an ID-assignment job runs, so
// that every other writer of such a controller stands aside. Owns the table
// controller IP -> running job (its cancellable context), under one mutex
// held for each whole operation.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.hpp"

namespace slotd::apply {

class AssignTracker {
 public:
  struct Job {
    platform::Context ctx;  // independent of any request
    uint64_t id = 0;        // tells this job from a later one on the same IP
  };

  // Start registers a job for ip; none when one is already registered.
  // The job's context ends with `parent` (the service's background tasks)
  // or when the job is stopped.
  std::optional<Job> Start(std::string_view ip,
                           const platform::Context& parent = platform::Context::Background());
  // Stop cancels and unregisters the job of ip; false when there is none.
  bool Stop(std::string_view ip);
  // Finish unregisters ip, whichever job registered it.
  void Finish(std::string_view ip);
  // Finish with the job's id unregisters ip only while that job still owns
  // the entry, so a stopped job that ends late leaves a newer job alone.
  void Finish(std::string_view ip, uint64_t job_id);
  bool IsRunning(std::string_view ip) const;
  // RunningIPs in no particular order.
  std::vector<std::string> RunningIPs() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Job, std::less<>> jobs_;
  uint64_t next_id_ = 1;
};

}  // namespace slotd::apply
