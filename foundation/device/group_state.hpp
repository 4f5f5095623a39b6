#pragma once
// The request side of desired states for any number of devices at once,
// holding no thread per device: StoreGroup stores every desired state in
// two round trips whatever the count (every generation counter incremented
// in one pipeline, then every state stored and announced in a second), and
// WaitApplied waits for all the applied states on one subscription with one
// deadline.
//
// Each state is stored only when it is newer than the stored one, in one
// atomic Redis step (foundation/desired_state's compare-and-set), so two
// group requests racing on the same devices always leave the newest states.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/desired_state.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"

namespace platform::redis {
class Client;
}

namespace foundation::device {

struct NewState {
  desired::Keys keys;
  desired::MakeState make;  // the state's JSON for its generation
};

// StoreGroup gives every state a fresh generation, stores it when newer and
// publishes the device's id on its sync channel. Per state, in order: its
// generation, or "incr generation: %w" / "set desired: %w".
std::vector<platform::Expected<int64_t>> StoreGroup(const platform::Context& ctx,
                                                    platform::redis::Client& rdb,
                                                    const std::vector<NewState>& states);

struct Awaited {
  std::string applied_key;      // where the applied state is stored
  std::string applied_channel;  // where its change is announced
  int64_t generation = 0;       // reached when the applied generation is at least this
};

// WaitApplied waits until every applied state has reached its generation,
// the deadline passes or ctx ends. Per item, in order: the applied state's
// JSON once reached; "apply timeout" (desired::IsApplyTimeout) when the
// deadline came first; the context's error when it ended first.
std::vector<platform::Expected<std::string>> WaitApplied(const platform::Context& ctx,
                                                         platform::redis::Client& rdb,
                                                         const std::vector<Awaited>& items,
                                                         platform::Clock::time_point deadline);

// ApplyGroup stores the states and waits for them: StoreGroup, then
// WaitApplied of the stored ones. Per state, in order: the applied JSON or
// the error (a store error, "apply timeout", the context's).
std::vector<platform::Expected<std::string>> ApplyGroup(const platform::Context& ctx,
                                                        platform::redis::Client& rdb,
                                                        const std::vector<NewState>& states,
                                                        platform::Clock::time_point deadline);

}  // namespace foundation::device
