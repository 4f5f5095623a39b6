#pragma once
// Store: what the apply pipeline keeps in Redis. The written state of a
// unit becomes its actual state until the next poll replaces it, every
// application is counted in the statistics hashes, and each controller
// keeps the sequence of the last snapshot applied to it.
//
// Recording goes through a Batch: the states and counts of many
// applications are gathered and sent in one pipeline, the states as one
// MSET and each statistic as one HINCRBY by the number it gathered, so that
// a snapshot of hundreds of units costs one round trip and a few hundred
// small commands instead of six commands per unit. Redis errors are
// ignored, as the recording of each application on its own would be.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.hpp"
#include "slotd/src/ptl/records.hpp"

namespace platform::redis {
class Client;
}

namespace slotd::apply {

class Store {
 public:
  explicit Store(platform::redis::Client& rdb) : rdb_(rdb) {}

  class Batch {
   public:
    explicit Batch(platform::redis::Client& rdb) : rdb_(rdb) {}
    // Actual records the state as requested (not capped) as the unit's
    // actual state, all buttons released.
    void Actual(std::string_view ip, int64_t unit, const ptl::DesiredState& s);
    // ActualRecord: the key and text Actual stores, for callers that encode
    // them ahead of time; Put stores such a record.
    static std::pair<std::string, std::string> ActualRecord(std::string_view ip, int64_t unit,
                                                            const ptl::DesiredState& s);
    void Put(std::pair<std::string, std::string> record);
    // AppliedSeq sets the controller's applied sequence after everything
    // else of the batch, in the same round trip.
    void AppliedSeq(std::string_view ip, int64_t seq);
    // Stats counts one application at the current local date and hour.
    void Stats(std::string_view ip, int64_t unit, const ptl::DesiredState& s);
    bool Empty() const { return states_.empty() && counts_.empty() && !seq_; }
    // Flush sends what was gathered and starts afresh.
    void Flush(const platform::Context& ctx);

   private:
    platform::redis::Client& rdb_;
    std::vector<std::string> states_;  // key, value, key, value, ...
    // Hash -> field -> increment.
    std::map<std::string_view, std::map<std::string, int64_t, std::less<>>> counts_;
    std::optional<std::pair<std::string, std::string>> day_hour_;
    std::optional<std::pair<std::string, std::string>> seq_;  // key, value
  };

  Batch NewBatch() { return Batch(rdb_); }

  // AppliedSeq: the controller's stored sequence (0 when it does not
  // parse); none when there is none or Redis failed.
  std::optional<int64_t> AppliedSeq(const platform::Context& ctx, std::string_view ip);
  void SetAppliedSeq(const platform::Context& ctx, std::string_view ip, int64_t seq);

  // ResetController marks every listed unit switched off and drops its
  // soft-press overlay, in one pipeline.
  void ResetController(const platform::Context& ctx, std::string_view ip,
                       const std::vector<int64_t>& units);

 private:
  platform::redis::Client& rdb_;
};

}  // namespace slotd::apply
