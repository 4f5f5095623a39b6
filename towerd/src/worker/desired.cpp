/*
 * Stores desired states and, in ApplyStates, waits for them to be applied. Both writers hold
 * keys_mu shared from the registry check through the store; ApplyStates releases it before
 * waiting, so a slow board does not hold up a configuration change. Lighthouses that are unknown
 * or fail to store drop out on the way, and index vectors bring the remaining results back to the
 * caller's order.
 */
#include "towerd/src/worker/desired.hpp"

#include <mutex>

#include "foundation/desired_state.hpp"
#include "foundation/device/group_state.hpp"
#include "platform/redis.hpp"
#include "towerd/src/config/registry.hpp"

namespace towerd::worker {

namespace desired = foundation::desired;
namespace device = foundation::device;
using platform::Expected;

namespace {

desired::Keys keysOf(const std::string& id) {
  return desired::Keys{GenKey(id),   DesiredKey(id),     AppliedKey(id),
                       kSyncChannel, AppliedChannel(id), id};
}

// The lambda holds a reference to colors, so the map must outlive the store call that runs it. The
// generation is passed in because it is not known until then.
desired::MakeState stateMaker(const std::map<std::string, bool>& colors) {
  return [&colors](int64_t generation) { return EncodeState({colors, generation}); };
}

}  // namespace

std::vector<Expected<LighthouseState>> ApplyStates(const platform::Context& ctx, const Env& env,
                                                   const std::vector<NewLighthouseState>& states,
                                                   platform::Clock::time_point deadline) {
  // Slots skipped in the loop below keep this error.
  std::vector<Expected<LighthouseState>> out(states.size(), platform::Fail("unknown lighthouse"));
  std::vector<device::NewState> store;
  std::vector<size_t> index;
  std::vector<Expected<int64_t>> gens;
  {
    // Stored only for lighthouses still configured, under the lock a
    // configuration change takes before it deletes a removed one's keys.
    std::shared_lock hold(env.keys_mu);
    for (size_t i = 0; i < states.size(); ++i) {
      if (!env.reg.Has(states[i].id)) continue;
      store.push_back({keysOf(states[i].id), stateMaker(states[i].colors)});
      // Maps a position in store to one in states: for A, B, C with B not configured, index is {0,
      // 2} and gens[1] belongs to C.
      index.push_back(i);
    }
    gens = device::StoreGroup(ctx, env.rdb, store);
  }
  std::vector<device::Awaited> wait;
  std::vector<size_t> waiting;
  for (size_t k = 0; k < index.size(); ++k) {
    if (!gens[k]) {
      out[index[k]] = std::unexpected(gens[k].error());
      continue;
    }
    wait.push_back({store[k].keys.applied, store[k].keys.applied_channel, *gens[k]});
    // Does the same for wait: if A then failed to store, waiting is {2} and got[0] belongs to C.
    waiting.push_back(index[k]);
  }
  auto got = device::WaitApplied(ctx, env.rdb, wait, deadline);
  for (size_t k = 0; k < waiting.size(); ++k) {
    if (!got[k]) {
      out[waiting[k]] = std::unexpected(got[k].error());
      continue;
    }
    auto s = DecodeState(*got[k]);
    out[waiting[k]] = s ? Expected<LighthouseState>(*s)
                        : Expected<LighthouseState>(platform::Fail("applied state: invalid json"));
  }
  return out;
}

bool IsApplyTimeout(const platform::Error& e) { return desired::IsApplyTimeout(e); }

Expected<void> SetDesiredState(const platform::Context& ctx, const Env& env, const std::string& id,
                               const std::map<std::string, bool>& colors) {
  std::shared_lock hold(env.keys_mu);
  if (!env.reg.Has(id)) return {};
  auto r = desired::SetDesired(ctx, env.rdb, keysOf(id), stateMaker(colors));
  if (!r) return std::unexpected(r.error());
  return {};
}

void CleanStateKeys(const platform::Context& ctx, platform::redis::Client& rdb) {
  desired::CleanKeys(ctx, rdb,
                     {"lighthouse:*:desired", "lighthouse:*:applied", "lighthouse:*:gen"});
}

}  // namespace towerd::worker
