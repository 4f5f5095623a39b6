#pragma once
// PrevCache keeps the previous reading of every unit, by controller IP, so
// that the poller can see a button go down between two readings. The apply
// pipeline forgets a unit after writing to it. Owns the table and its lock;
// the lock is held only inside the four operations.

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "slotd/src/ptl/records.hpp"

namespace slotd::worker {

class PrevCache {
 public:
  // EnsureIP creates the controller's table when it is missing.
  void EnsureIP(std::string_view ip);
  // Get returns the stored reading; none when the controller or the unit has
  // no entry (and creates nothing).
  std::optional<ptl::ActualState> Get(std::string_view ip, int64_t unit) const;
  void Set(std::string_view ip, int64_t unit, const ptl::ActualState& reading);
  void Invalidate(std::string_view ip, int64_t unit);
  // HasIP tells whether the controller has a table (for tests).
  bool HasIP(std::string_view ip) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::map<int64_t, ptl::ActualState>, std::less<>> store_;
};

}  // namespace slotd::worker
