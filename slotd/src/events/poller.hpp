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

// PollMemo: what the poller last stored for each unit of one controller,
// kept from one cycle to the next by the controller's loop: the unit's key,
// the reading and its JSON text. A reading equal to the last one is stored
// without being encoded again, and a stored record that is still the text
// the poller wrote is not decoded again to choose the units of an
// active-only cycle. Only the controller's own loop touches it.
class PollMemo {
 public:
  struct Entry {
    std::string key;  // "ptl:%s:%d:actual"
    std::optional<ptl::ActualState> reading;
    std::string text;  // the JSON text of `reading`
  };
  Entry& Of(std::string_view ip, int64_t unit);
  // Text gives the JSON text of a reading of the unit, encoded only when it
  // differs from the unit's last reading, which it becomes.
  const std::string& Text(Entry& e, const ptl::ActualState& reading);

 private:
  std::map<int64_t, Entry> units_;
};

// RunPoller runs until ctx ends and returns its error. The interval is taken
// once at the start (a zero or negative one means the default); controllers
// added or removed at run time get or lose their cycle within an interval.
platform::Expected<void> RunPoller(const platform::Context& ctx, const Env& env);

// UnitsToPoll: the controller's units in a full cycle; in an active-only
// cycle those whose stored record is missing, empty, unreadable or
// "Activated" (all of them when Redis fails).
std::vector<int64_t> UnitsToPoll(const platform::Context& ctx, const Env& env,
                                 const ControllerView& c, PollMode mode, PollMemo& memo);

// PollController runs one cycle of one controller (nothing in demo mode).
// Without a memo, the cycle starts from an empty one.
void PollController(const platform::Context& ctx, const Env& env, const ControllerView& c,
                    PollMode mode, PollMemo* memo = nullptr);

}  // namespace slotd::events
