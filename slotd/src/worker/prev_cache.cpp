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
  auto it = store_.find(ip);
  if (it == store_.end())
    it = store_.emplace(std::string(ip), std::map<int64_t, ptl::ActualState>{}).first;
  it->second.insert_or_assign(unit, reading);
}

void PrevCache::Invalidate(std::string_view ip, int64_t unit) {
  std::unique_lock lock(mu_);
  auto it = store_.find(ip);
  if (it != store_.end()) it->second.erase(unit);
}

bool PrevCache::HasIP(std::string_view ip) const {
  std::shared_lock lock(mu_);
  return store_.find(ip) != store_.end();
}

}  // namespace slotd::worker
