#include "towerd/src/worker/desired.hpp"

#include "foundation/desired_state.hpp"
#include "platform/redis.hpp"

namespace towerd::worker {

namespace desired = foundation::desired;

namespace {

desired::Keys keysOf(const std::string& id) {
  return desired::Keys{GenKey(id),   DesiredKey(id),     AppliedKey(id),
                       kSyncChannel, AppliedChannel(id), id};
}

std::function<std::string(int64_t)> stateMaker(const std::map<std::string, bool>& colors) {
  return [&colors](int64_t generation) { return EncodeState({colors, generation}); };
}

}  // namespace

platform::Expected<LighthouseState> ApplyDesiredState(const platform::Context& ctx,
                                                      platform::redis::Client& rdb,
                                                      const std::string& id,
                                                      const std::map<std::string, bool>& colors,
                                                      std::chrono::milliseconds timeout) {
  auto applied = desired::ApplyAndWait(ctx, rdb, keysOf(id), stateMaker(colors), timeout);
  if (!applied) return std::unexpected(applied.error());
  auto s = DecodeState(*applied);
  if (!s) return platform::Fail("applied state: invalid json");
  return *s;
}

bool IsApplyTimeout(const platform::Error& e) { return desired::IsApplyTimeout(e); }

platform::Expected<int64_t> SetDesiredState(const platform::Context& ctx,
                                            platform::redis::Client& rdb, const std::string& id,
                                            const std::map<std::string, bool>& colors) {
  return desired::SetDesired(ctx, rdb, keysOf(id), stateMaker(colors));
}

void CleanStateKeys(const platform::Context& ctx, platform::redis::Client& rdb) {
  desired::CleanKeys(ctx, rdb,
                     {"lighthouse:*:desired", "lighthouse:*:applied", "lighthouse:*:gen"});
}

}  // namespace towerd::worker
