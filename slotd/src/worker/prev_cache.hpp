#pragma once
// PrevCache keeps the previous reading of every unit, by controller IP, so
// that the poller can see a button go down between two readings. The apply
// pipeline forgets a unit after writing to it. Owns the table and its lock;
// the lock is held only inside the operations.
//
// The cache also counts the state writes begun on each unit (and the
// broadcasts to each controller), so that a reading taken while a write
// went out, which may be stale or torn, is dropped instead of stored.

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
  // Writes: the count of writes begun on the unit or broadcast to its
  // controller so far; NoteWrite and NoteBroadcast count one before it is
  // queued (Invalidate counts one too).
  uint64_t Writes(std::string_view ip, int64_t unit) const;
  void NoteWrite(std::string_view ip, int64_t unit);
  void NoteBroadcast(std::string_view ip);
  // SetIfUnwritten stores the reading unless a write began since Writes
  // returned `writes`; false, storing nothing, when one did.
  bool SetIfUnwritten(std::string_view ip, int64_t unit, const ptl::ActualState& reading,
                      uint64_t writes);
  // HasIP tells whether the controller has a table (for tests).
  bool HasIP(std::string_view ip) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::map<int64_t, ptl::ActualState>, std::less<>> store_;
  struct WriteMarks {
    uint64_t broadcasts = 0;
    std::map<int64_t, uint64_t> units;
  };
  std::map<std::string, WriteMarks, std::less<>> writes_;
  WriteMarks& marksLocked(std::string_view ip);
  uint64_t writesLocked(std::string_view ip, int64_t unit) const;
  void setLocked(std::string_view ip, int64_t unit, const ptl::ActualState& reading);
};

}  // namespace slotd::worker
