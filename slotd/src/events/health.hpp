#pragma once
// HealthBook: the health of every unit, fed by each read of the poller and
// of the health scanner. Consecutive failed reads make a unit "degraded" and
// then "unreachable"; one good read makes it "ok" again. Each change is
// stored under "ptl:%s:%d:health", added to the stream "ptl:unit_fails",
// published on "ptl:unit_health", exported as "ptl_unit_health_status" and
// sent to webhooks; reads that change nothing touch only memory.
//
// A unit from the degraded threshold on is also put on a back-off: the
// poller reads it again only after the back-off period (Due), so a dead unit
// costs its controller one failed read per period instead of one per cycle.
//
// One set of tables for both readers. mu_ guards the tables and is held only
// for bookkeeping; emit_mu_ is held while a change is decided and sent, so
// changes leave in the order they were decided and a status never goes
// backwards. Lock order: emit_mu_, then mu_.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context.hpp"
#include "platform/json_fwd.hpp"
#include "platform/redis.hpp"
#include "slotd/src/webhook/fire.hpp"

namespace slotd::events {

inline constexpr std::string_view kHealthOK = "ok";
inline constexpr std::string_view kHealthDegraded = "degraded";
inline constexpr std::string_view kHealthUnreachable = "unreachable";

// The thresholds are read from the configuration at each read.
struct HealthLimits {
  int64_t degrade = 5;
  int64_t unreachable = 30;
  std::chrono::nanoseconds backoff = std::chrono::seconds(5);
};

// StatusFor: the status after n consecutive failed reads.
std::string_view StatusFor(int64_t n, const HealthLimits& l);

class HealthBook {
 public:
  using Clock = std::chrono::steady_clock;

  explicit HealthBook(platform::redis::Client& rdb) : rdb_(rdb) {}
  HealthBook(const HealthBook&) = delete;
  HealthBook& operator=(const HealthBook&) = delete;

  void RecordFailure(const platform::Context& ctx, std::string_view ip, int64_t unit,
                     const HealthLimits& limits, const webhook::Fire& fire);
  void RecordSuccess(const platform::Context& ctx, std::string_view ip, int64_t unit,
                     const webhook::Fire& fire);

  // Due: false while the unit's back-off runs.
  bool Due(std::string_view ip, int64_t unit, Clock::time_point now) const;
  // Status of a unit, none before its first read (for tests and reads).
  std::optional<std::string> Status(std::string_view ip, int64_t unit) const;

 private:
  struct Record {
    int64_t fails = 0;
    std::string status = std::string(kHealthOK);
    std::optional<Clock::time_point> retry_at;
  };
  // Outcome of one read for the record: whether it changes the status.
  struct Change {
    bool changes = false;
    std::string was;
    std::string now;
    int64_t fails = 0;
  };
  Record& recordLocked(std::string_view ip, int64_t unit);
  // failLocked and succeedLocked count one read; with commit false they only
  // tell whether it would change the status, and change nothing then.
  Change failLocked(Record& r, const HealthLimits& l, bool commit);
  Change succeedLocked(Record& r, bool commit);
  // record stores, streams and publishes one change.
  void record(const platform::Context& ctx, std::string_view ip, int64_t unit,
              const platform::json::Json& health, std::string_view event, int64_t fails,
              const std::string& now);
  void emitFailure(const platform::Context& ctx, std::string_view ip, int64_t unit,
                   std::string_view status, int64_t fails, const webhook::Fire& fire);
  void emitRecovery(const platform::Context& ctx, std::string_view ip, int64_t unit,
                    std::string_view was, const webhook::Fire& fire);

  platform::redis::Client& rdb_;
  std::mutex emit_mu_;
  mutable std::mutex mu_;
  std::map<std::string, std::map<int64_t, Record>, std::less<>> units_;
};

}  // namespace slotd::events
