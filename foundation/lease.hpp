#pragma once
// InstanceLease: which of several instances of one service drives the
// devices. The holder of a Redis key (SET NX PX with the instance's own
// value) is active; the others stand by and take the key over once it
// expires. The holder renews it every third of its lifetime with a script
// that extends it only while the key still holds the holder's own value.
//
// Fencing is by time, on the instance's own monotonic clock: a renewal
// sent at t keeps the instance active only until t + ttl - margin, whatever
// the answer's delay. An instance that cannot renew (Redis away, the
// network cut, the process stalled) stops counting itself active before
// the key can expire and another instance can take it, so two instances
// never drive the same device at once as long as the clocks of the two
// machines run at nearly the same rate.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/redis.hpp"

namespace foundation {

struct LeaseOptions {
  std::string key;
  std::chrono::milliseconds ttl{3000};
  // What this instance stores in the key: its id, and the address callers
  // are sent to while it is active (an instance standing by names it).
  std::string instance_id;
  std::string address;
};

class InstanceLease {
 public:
  using Clock = std::chrono::steady_clock;

  InstanceLease(platform::redis::Client& rdb, LeaseOptions opts);
  InstanceLease(const InstanceLease&) = delete;
  InstanceLease& operator=(const InstanceLease&) = delete;

  // Run takes, renews and watches the key until ctx ends, then gives the
  // key up if it still holds it. OnChange (set before Run) hears every
  // change between active and standing by, from Run's thread.
  void Run(const platform::Context& ctx);
  void OnChange(std::function<void(bool active)> f) { on_change_ = std::move(f); }

  // Active: the key is held and its last renewal is still safely inside
  // its lifetime on this instance's clock.
  bool Active() const { return Clock::now().time_since_epoch().count() < until_.load(); }
  // Holder: the address stored by the instance holding the key, as last
  // seen (empty: none known).
  std::string Holder() const;

  // Step is one round of Run: take or renew the key, or look who holds it.
  // Exposed for tests that drive the lease by hand.
  void Step(const platform::Context& ctx);

  // The safety margin kept before the key's expiry, and the period of
  // Run's rounds.
  std::chrono::milliseconds Margin() const;
  std::chrono::milliseconds Period() const { return opts_.ttl / 3; }

 private:
  platform::Expected<bool> take(const platform::Context& ctx);
  platform::Expected<bool> renew(const platform::Context& ctx);
  void holdUntil(Clock::time_point sent);
  void lose();
  void noteHolder(const platform::Context& ctx);

  platform::redis::Client& rdb_;
  const LeaseOptions opts_;
  const std::string value_;
  std::atomic<Clock::rep> until_{0};
  bool held_ = false;  // Run's thread only
  mutable std::mutex mu_;
  std::string holder_;
  std::function<void(bool)> on_change_;
};

// NewInstanceID: a random id for this process (hex), unique enough to tell
// instances of one service apart.
std::string NewInstanceID();

}  // namespace foundation
