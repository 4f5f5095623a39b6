#pragma once
// Controllers: every change of the set of controllers at run time (add,
// update, remove, and the whole list replaced by an import) as one
// operation that keeps in step what the service holds of a controller: its
// configuration entry and the saved file, its bus scheduler, its pool entry
// (endpoint included, so a new port is dialled at once), the poller's
// readings, its keys in Redis and the tasks running on it.
//
// change_mu_ serialises the changes, so two requests for one address can
// never interleave their steps and leave a scheduler or a pool entry behind
// for a controller that is no longer configured. A change is saved before
// it is made in memory, under the save lock: a change the file could not
// take is refused ("disk write failed") and leaves nothing changed, so the
// file and the live record always hold the same controllers. Lock order:
// change_mu_, then the save lock, then the configuration lock; neither of
// the latter two is held across device or Redis I/O.

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/context.hpp"
#include "slotd/src/config/config.hpp"

namespace platform::redis {
class Client;
}
namespace slotd::ptl {
class Pool;
}
namespace slotd::worker {
class PrevCache;
}

namespace slotd::manage {

// Why a change was refused; the text is the answer's message.
struct Refusal {
  enum class Kind { kInvalid, kNotFound, kConflict, kSaveFailed };
  Kind kind = Kind::kInvalid;
  std::string message;
};
template <typename T>
using Result = std::expected<T, Refusal>;

// ControllerPatch: the members an update sent; absent ones change nothing.
struct ControllerPatch {
  std::optional<int64_t> port;
  std::optional<int64_t> start_id;
  std::optional<int64_t> end_id;
  std::optional<std::vector<int64_t>> ids;
  std::optional<std::string> device_type;
  std::optional<std::vector<config::WebhookConfig>> webhooks;
};

// What a change touches; everything is owned elsewhere and outlives this.
struct ControllerParts {
  config::Config* cfg = nullptr;
  std::shared_mutex* cfg_mu = nullptr;
  std::mutex* save_mu = nullptr;
  platform::redis::Client* rdb = nullptr;
  ptl::Pool* pool = nullptr;
  worker::PrevCache* readings = nullptr;
  // Makes, registers and starts the bus scheduler of a controller.
  std::function<void(const std::string& ip)> start_bus;
  // Drops the controller's scheduler and stops its loop: what is queued
  // fails at once.
  std::function<void(const std::string& ip)> stop_bus;
  // Ends the running tasks with a command on the controller (on one of
  // `units` when given) as "cancelled" with the reason.
  std::function<void(const std::string& ip, const std::optional<std::vector<int64_t>>& units,
                     const std::string& reason)>
      end_tasks;
  // Seeds a controller's demo state (demo mode only).
  std::function<void(const platform::Context&, const config::Controller&)> seed_demo;
};

class Controllers {
 public:
  explicit Controllers(ControllerParts parts) : parts_(std::move(parts)) {}
  Controllers(const Controllers&) = delete;
  Controllers& operator=(const Controllers&) = delete;

  // Add validates and normalises c (port, range, device type) and brings the
  // controller up; the record as stored.
  Result<config::Controller> Add(const platform::Context& ctx, config::Controller c);
  Result<config::Controller> Update(const platform::Context& ctx, const std::string& ip,
                                    const ControllerPatch& patch);
  Result<void> Remove(const platform::Context& ctx, const std::string& ip);
  // Import saves `next` (the whole record, decoded onto the defaults) as the
  // configuration file, makes it the live record (with the environment's
  // overrides, as a restart would load it) and brings the controllers in
  // step with its list. A masked Redis password keeps the one in use.
  Result<void> Import(const platform::Context& ctx, config::Config next);

 private:
  // One controller's parts, each step without the configuration lock.
  void bringUp(const platform::Context& ctx, const config::Controller& c, bool demo);
  void tearDown(const platform::Context& ctx, const config::Controller& c,
                const std::string& reason);
  // follow makes the parts of a controller whose entry changed from `was`
  // to `now` match the new entry.
  void follow(const platform::Context& ctx, const config::Controller& was,
              const config::Controller& now, bool demo);
  void setEndpoint(const config::Controller& c);
  void forgetUnits(const platform::Context& ctx, const std::string& ip,
                   const std::vector<int64_t>& units);
  // commit saves the controller list as `change` leaves it (the list alone,
  // or the whole record with it) and then makes that list the live one; a
  // failed save changes nothing.
  enum class Saved { kControllers, kWholeRecord };
  Result<void> commit(const std::function<void(std::vector<config::Controller>&)>& change,
                      Saved what);
  bool demo() const;

  ControllerParts parts_;
  std::mutex change_mu_;
};

// Range and ID rules of a controller entry, shared with the import check:
// an ID list names units within 1..247; otherwise a start of 0 or less
// becomes 1, an end beyond 247 becomes 247, an end before the start is
// refused.
Result<void> NormaliseUnits(config::Controller& c);

}  // namespace slotd::manage
