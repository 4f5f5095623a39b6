/*
 * Blanks a display after a delay unless its state has changed since. Schedule arms a timer for the
 * address; its callback starts a thread running fire, which lets ClearIfGeneration decide and,
 * after a real clear, publishes the address on the sync channel. mu_ guards the timers, the list
 * of threads and the stop flag, but is not held during the Redis work.
 */
#include "paneld/src/worker/auto_clear.hpp"

#include "paneld/src/display/state.hpp"
#include "platform/log.hpp"
#include "platform/redis.hpp"

namespace paneld::worker {

namespace log = platform::log;
namespace keys = display::keys;

namespace {

// KEYS[1] desired, KEYS[2] gen; ARGV[1] the generation that set the timer.
constexpr const char* kClearScript = R"(
local cur = redis.call('GET', KEYS[1])
if not cur then return 0 end
local ok, st = pcall(cjson.decode, cur)
if not ok or type(st) ~= 'table' or st.generation ~= tonumber(ARGV[1]) then return 0 end
local g = redis.call('INCR', KEYS[2])
redis.call('SET', KEYS[1], '{"on":false,"generation":' .. g .. '}')
return g
)";

}  // namespace

platform::Expected<int64_t> ClearIfGeneration(const platform::Context& ctx,
                                              platform::redis::Client& rdb, const std::string& ip,
                                              int64_t generation) {
  // The "2" tells EVAL that two keys follow; the rest become ARGV. If the timer carries 7 and the
  // stored state still has 7, the counter goes from 7 to 8 and the off state is stored with 8; if
  // the state already has 8, nothing is written and 0 comes back.
  auto r = rdb.Do(ctx, {"EVAL", kClearScript, "2", keys::Desired(ip), keys::Gen(ip),
                        std::to_string(generation)});
  if (!r) return std::unexpected(r.error());
  return r->integer;
}

AutoClear::AutoClear(std::shared_ptr<platform::redis::Client> rdb) : rdb_(std::move(rdb)) {}

AutoClear::~AutoClear() {
  std::vector<Firing> firing;
  {
    std::lock_guard lock(mu_);
    // A callback still waiting for the lock finds stopped_ set and starts no thread. The threads
    // already running use rdb_, so they are joined before the members go.
    stopped_ = true;
    for (auto& [ip, t] : timers_) t.Stop();
    timers_.clear();
    firing.swap(firing_);
  }
  firing.clear();  // joins
}

void AutoClear::Schedule(const std::string& ip, std::chrono::milliseconds d, int64_t generation) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  if (auto it = timers_.find(ip); it != timers_.end()) it->second.Stop();
  timers_[ip] = platform::AfterFunc(d, [this, ip, generation] {
    // On the timer thread: hand the Redis work to a thread of its own.
    std::lock_guard lock(mu_);
    if (stopped_) return;
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Entries whose thread has set done are dropped here, so the list does not grow with every
    // clear. Joining such a thread is brief, as it has no work left.
    std::erase_if(firing_, [](const Firing& f) { return f.done->load(); });
    firing_.push_back(Firing{std::jthread([this, ip, generation, done] {
                               fire(ip, generation);
                               done->store(true);
                             }),
                             done});
  });
}

// A clear already handed to its thread is not called back; from there only the generation check
// can stop it.
void AutoClear::Cancel(const std::string& ip) {
  std::lock_guard lock(mu_);
  if (auto it = timers_.find(ip); it != timers_.end()) {
    it->second.Stop();
    timers_.erase(it);
  }
}

bool AutoClear::Pending(const std::string& ip) const {
  std::lock_guard lock(mu_);
  auto it = timers_.find(ip);
  // A timer that has fired stays in the map until it is replaced or cancelled, so finding an entry
  // is not enough.
  return it != timers_.end() && it->second.Active();
}

void AutoClear::fire(const std::string& ip, int64_t generation) {
  auto ctx = platform::Context::Background();
  log::Info("auto-clear triggered", {{"ip", ip}});
  auto g = ClearIfGeneration(ctx, *rdb_, ip, generation);
  if (!g) {
    log::Error("auto-clear gen increment failed", {{"ip", ip}, {"error", g.error()}});
    return;
  }
  if (*g == 0) {
    log::Info("auto-clear skipped, newer state", {{"ip", ip}});
    return;
  }
  (void)rdb_->Publish(ctx, keys::kSync, ip);
}

}  // namespace paneld::worker
