#pragma once
// The usage counters that the three services keep in common: one key layout
// and one list of usage names, so that services sharing a Redis database add
// to the same counters and every report carries the same six names. Each
// service passes this layout to its collector.

#include "foundation/telemetry.hpp"

namespace foundation::telemetry {

inline CounterLayout SharedCounters() {
  return CounterLayout{
      "ptl:telemetry:",
      {"tasks_run", "presets_created", "apply_calls", "turn_on_calls", "turn_off_calls",
       "demo_runs"},
  };
}

}  // namespace foundation::telemetry
