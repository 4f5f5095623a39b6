/*
 * Keeps at most one job per controller IP in a map guarded by one mutex. An entry's presence is
 * what counts as running: Start adds it, and Stop or Finish removes it.
 */
#include "slotd/src/apply/assign_tracker.hpp"

namespace slotd::apply {

std::optional<AssignTracker::Job> AssignTracker::Start(std::string_view ip,
                                                       const platform::Context& parent) {
  std::lock_guard lock(mu_);
  if (jobs_.find(ip) != jobs_.end()) return std::nullopt;
  Job job{platform::Context::WithCancel(parent), next_id_++};
  jobs_.emplace(std::string(ip), job);
  return job;
}

bool AssignTracker::Stop(std::string_view ip) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(ip);
  if (it == jobs_.end()) return false;
  // Cancelled before the erase, since the entry holding this context is destroyed with it.
  it->second.ctx.Cancel();
  jobs_.erase(it);
  return true;
}

void AssignTracker::Finish(std::string_view ip) {
  std::lock_guard lock(mu_);
  if (auto it = jobs_.find(ip); it != jobs_.end()) jobs_.erase(it);
}

// The id keeps a late finisher from removing its successor: if job 7 was stopped and job 8
// started, finishing 7 leaves 8 in place.
void AssignTracker::Finish(std::string_view ip, uint64_t job_id) {
  std::lock_guard lock(mu_);
  if (auto it = jobs_.find(ip); it != jobs_.end() && it->second.id == job_id) jobs_.erase(it);
}

bool AssignTracker::IsRunning(std::string_view ip) const {
  std::lock_guard lock(mu_);
  return jobs_.find(ip) != jobs_.end();
}

std::vector<std::string> AssignTracker::RunningIPs() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(jobs_.size());
  for (const auto& [ip, job] : jobs_) out.push_back(ip);
  return out;
}

}  // namespace slotd::apply
