/*
 * Keeps two maps under one lock: the last reading of each unit and the counts of writes to it.
 * Lookups take mu_ shared, changes take it exclusive, and the Locked helpers rely on their caller
 * to hold it. A caller takes Writes before it reads a unit and hands that count to SetIfUnwritten,
 * which stores the reading if the count has not moved.
 */
#include "slotd/src/worker/prev_cache.hpp"

#include <mutex>

namespace slotd::worker {

void PrevCache::EnsureIP(std::string_view ip) {
  std::unique_lock lock(mu_);
  if (store_.find(ip) == store_.end())
    store_.emplace(std::string(ip), std::map<int64_t, ptl::ActualState>{});
}

std::optional<ptl::ActualState> PrevCache::Get(std::string_view ip, int64_t unit) const {
  std::shared_lock lock(mu_);
  auto it = store_.find(ip);
  if (it == store_.end()) return std::nullopt;
  auto u = it->second.find(unit);
  if (u == it->second.end()) return std::nullopt;
  return u->second;
}

void PrevCache::Set(std::string_view ip, int64_t unit, const ptl::ActualState& reading) {
  std::unique_lock lock(mu_);
  setLocked(ip, unit, reading);
}

void PrevCache::setLocked(std::string_view ip, int64_t unit, const ptl::ActualState& reading) {
  auto it = store_.find(ip);
  if (it == store_.end())
    it = store_.emplace(std::string(ip), std::map<int64_t, ptl::ActualState>{}).first;
  it->second.insert_or_assign(unit, reading);
}

void PrevCache::Invalidate(std::string_view ip, int64_t unit) {
  std::unique_lock lock(mu_);
  auto it = store_.find(ip);
  if (it != store_.end()) it->second.erase(unit);
  // Counted under the same lock as the erase, so a reading begun earlier cannot come back through
  // SetIfUnwritten.
  ++marksLocked(ip).units[unit];
}

// May insert a zeroed entry, so mu_ must be held exclusively.
PrevCache::WriteMarks& PrevCache::marksLocked(std::string_view ip) {
  auto w = writes_.find(ip);
  if (w == writes_.end()) w = writes_.emplace(std::string(ip), WriteMarks{}).first;
  return w->second;
}

uint64_t PrevCache::writesLocked(std::string_view ip, int64_t unit) const {
  auto w = writes_.find(ip);
  if (w == writes_.end()) return 0;
  auto u = w->second.units.find(unit);
  // Two broadcasts and three unit writes give 5. Both counts only grow, so an equal sum means
  // neither moved.
  return w->second.broadcasts + (u == w->second.units.end() ? 0 : u->second);
}

uint64_t PrevCache::Writes(std::string_view ip, int64_t unit) const {
  std::shared_lock lock(mu_);
  return writesLocked(ip, unit);
}

void PrevCache::NoteWrite(std::string_view ip, int64_t unit) {
  std::unique_lock lock(mu_);
  ++marksLocked(ip).units[unit];
}

void PrevCache::NoteBroadcast(std::string_view ip) {
  std::unique_lock lock(mu_);
  ++marksLocked(ip).broadcasts;
}

bool PrevCache::SetIfUnwritten(std::string_view ip, int64_t unit, const ptl::ActualState& reading,
                               uint64_t writes) {
  std::unique_lock lock(mu_);
  // Compared and stored under one exclusive lock: no write can be counted in between.
  if (writesLocked(ip, unit) != writes) return false;
  setLocked(ip, unit, reading);
  return true;
}

bool PrevCache::HasIP(std::string_view ip) const {
  std::shared_lock lock(mu_);
  return store_.find(ip) != store_.end();
}

}  // namespace slotd::worker
