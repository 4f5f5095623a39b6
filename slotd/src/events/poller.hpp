#pragma once
// The poller: reads the units of every controller through the controller's
// bus scheduler (normal queue), stores each reading as the unit's actual
// state, compares it with the previous reading and turns each new press into
// a button event. Every read feeds the unit health.
//
// Each controller has a cycle of its own on its own thread, at the same
// interval, so a controller whose bus is slow or dead never delays another
// controller's presses. Within one controller the units are read one after
// another. With active-first polling most cycles read only the lit units and
// the units without a readable record; a full cycle reads all units at
// most once per full-poll interval. A unit on health back-off is left out
// until its back-off ends.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "slotd/src/events/env.hpp"
#include "slotd/src/ptl/records.hpp"

namespace slotd::events {

enum class PollMode { kFull, kActiveOnly };

// PollMemo: what the poller knows of each unit of one controller, kept from
// one cycle to the next by the controller's loop: the unit's key, its last
// reading and that reading's JSON text, and whether Redis holds that text.
// A reading equal to the last one is not encoded again, nor stored again
// while Redis holds it (each cycle checks with one EXISTS that the records
// stored are still there, and an unchanged record is stored again after
// kRefresh). While the records are intact, the units of an active-only
// cycle are chosen from the memo instead of reading every record back.
// Only the controller's own loop touches it.
class PollMemo {
 public:
  using Clock = std::chrono::steady_clock;
  // An unchanged record is stored again after this long.
  static constexpr std::chrono::seconds kRefresh{10};

  struct Entry {
    std::string key;  // "ptl:%s:%d:actual"
    std::optional<ptl::ActualState> reading;
    std::string text;     // the JSON text of `reading`
    uint64_t writes = 0;  // the unit's write count when `reading` was taken
    // The write count of the reading whose text Redis holds (none: Redis
    // may hold anything), and when it was stored.
    std::optional<uint64_t> stored_writes;
    Clock::time_point stored_at{};

    // Stored: Redis holds this text, no write began since it was stored,
    // and it was stored less than kRefresh ago.
    bool Stored(uint64_t writes_now, Clock::time_point now) const {
      return stored_writes == writes_now && now - stored_at < kRefresh;
    }
  };
  Entry& Of(std::string_view ip, int64_t unit);
  // Take records a reading taken at the unit's write count `writes`; its JSON
  // text is encoded only when it differs from the unit's last reading.
  const std::string& Take(Entry& e, const ptl::ActualState& reading, uint64_t writes);
  // ForgetStored: Redis may no longer hold any of the records.
  void ForgetStored();

 private:
  std::map<int64_t, Entry> units_;
};

// RunPoller runs until ctx ends and returns its error. The interval is taken
// once at the start (a zero or negative one means the default); controllers
// added or removed at run time get or lose their cycle within an interval.
platform::Expected<void> RunPoller(const platform::Context& ctx, const Env& env);

// UnitsToPoll: the controller's units in a full cycle; in an active-only
// cycle those whose record is missing, empty, unreadable or "Activated"
// (all of them when Redis fails), plus those written since their last
// reading.
std::vector<int64_t> UnitsToPoll(const platform::Context& ctx, const Env& env,
                                 const ControllerView& c, PollMode mode, PollMemo& memo);

// PollController runs one cycle of one controller (nothing in demo mode).
// Without a memo, the cycle starts from an empty one.
void PollController(const platform::Context& ctx, const Env& env, const ControllerView& c,
                    PollMode mode, PollMemo* memo = nullptr);

}  // namespace slotd::events
