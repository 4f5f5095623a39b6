#pragma once
// Instance: whether this process is the one of its service that drives the
// devices. Without a lease configured the process always is. With the
// "instance_lease" setting, several processes of one service share one
// Redis and only the holder of the lease (InstanceLease) drives devices;
// the others stand by: they serve reads from Redis, answer writes with 503
// and the active instance's address, and take over when the lease runs out.
//
// One process is one instance, so the fence that device workers check
// before every exchange is process-wide (Fence()): a worker refuses a job
// the moment the lease's time on this instance's clock runs out, whichever
// loop or route queued it. The service's device loops run under
// WhileActive, which ends them when the instance stops being active and
// starts them again when it becomes active.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/lease.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/json_fwd.hpp"

namespace platform::redis {
class Client;
}

namespace foundation {

// The "instance_lease" member of a service's configuration: off while the
// key is empty.
struct LeaseSettings {
  std::string key;
  int64_t ttl_ms = 3000;
  // The address callers are sent to while this instance is active
  // ("host:port"); empty: the API's listen address, with the machine's
  // name for a wildcard host.
  std::string address;
  bool Enabled() const { return !key.empty(); }
};

// The error device jobs get on an instance that stands by.
inline constexpr std::string_view kStandingBy = "standing by: another instance drives the devices";

namespace instance_settings {
// Decode reads the member ({"key", "ttl_ms", "address"}); a missing key
// leaves the lease off. ToJson is its inverse (for services that save the
// whole document).
platform::Expected<LeaseSettings> Decode(const platform::json::Json& v);
// DecodeInto: Decode for a configuration record's field table.
platform::Expected<void> DecodeInto(LeaseSettings& into, const platform::json::Json& v);
platform::json::Json ToJson(const LeaseSettings& s);
}  // namespace instance_settings

class Instance {
 public:
  using Loop = std::function<platform::Expected<void>(const platform::Context&)>;

  // An instance without a lease: always active.
  Instance();
  // An instance that drives devices only while it holds the lease.
  // `listen_host`/`listen_port` make the default address.
  Instance(platform::redis::Client& rdb, const LeaseSettings& s, const std::string& listen_host,
           int64_t listen_port);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  bool Leased() const { return lease_ != nullptr; }
  bool Active() const { return !lease_ || lease_->Active(); }
  std::string_view Role() const { return Active() ? "active" : "standby"; }
  // The active instance's address as last seen (this one's while active).
  std::string ActiveAddress() const;
  // This instance's own address, as it tells callers while active.
  const std::string& Address() const { return address_; }
  // How long a caller refused while standing by should wait: one TTL, in
  // whole seconds.
  int64_t RetryAfterSeconds() const;

  // Run keeps the lease until ctx ends (at once without a lease), then
  // gives it up. Device loops must be done with their devices by then; the
  // fence closes before the key is handed over.
  platform::Expected<void> Run(const platform::Context& ctx);

  // WhileActive runs `loop` whenever this instance is active, under a
  // context that also ends when it stops being active, and returns when
  // ctx ends (with the loop's last result). A loop that fails on its own
  // (its context still live) ends WhileActive with that error. Without a
  // lease it is loop(ctx).
  platform::Expected<void> WhileActive(const platform::Context& ctx, const Loop& loop);

  // OnActive hears every change (true: became active), from the lease's
  // thread; set before Run.
  void OnActive(std::function<void(bool active)> f);

  // Describe adds "instance" ("active" or "standby") and, while standing
  // by, "active_instance" (the active one's address) to a /health body.
  // Nothing without a lease.
  void Describe(platform::json::Json& body) const;

 private:
  void changed(bool active);

  std::unique_ptr<InstanceLease> lease_;
  std::chrono::milliseconds ttl_{0};
  std::string address_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool active_ = false;  // as last reported by the lease
  // The contexts of the loops running now: ended when the lease is lost.
  std::vector<std::pair<uint64_t, platform::Context>> terms_;
  uint64_t next_term_ = 0;
  std::vector<std::function<void(bool)>> listeners_;
};

// WhenActive adapts a device loop for a task group: it runs under
// instance->WhileActive (as it is without an instance).
inline Instance::Loop WhenActive(std::shared_ptr<Instance> instance, Instance::Loop loop) {
  return [instance = std::move(instance), loop = std::move(loop)](const platform::Context& ctx) {
    return instance ? instance->WhileActive(ctx, loop) : loop(ctx);
  };
}

// Fence: whether this process may talk to its devices now. True unless an
// Instance with a lease is installed and does not hold it.
bool Fence();
// InstallFence makes `i` the process's instance for Fence() (nullptr: none);
// the runner installs the service's instance for its whole run.
void InstallFence(const Instance* i);
// InstalledInstance: the instance installed, or nullptr.
const Instance* InstalledInstance();
// FencedError: the error a device job refused by the fence gets.
platform::Error FencedError();

}  // namespace foundation
