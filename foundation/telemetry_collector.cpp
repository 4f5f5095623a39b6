/*
 * Adds to counters in Redis and reads them back as one set of numbers for the usage report. The
 * results of the increments are discarded, so a Redis error never reaches the code that counts.
 * Snapshot makes three separate reads, so a count added meanwhile may show in one part and not in
 * another, and a failed read ends it with an error instead of partial numbers.
 */
#include <charconv>
#include <optional>
#include <string_view>

#include "foundation/telemetry.hpp"
#include "platform/redis.hpp"

namespace foundation::telemetry {

namespace {

constexpr auto kOwnTimeout = std::chrono::seconds(1);

// ParseInt reads a decimal 64-bit integer with an optional sign, as the
// counters were always read; nothing else is accepted.
std::optional<int64_t> ParseInt(std::string_view s) {
  // std::from_chars takes a minus sign but no plus, so one plus is dropped here: "+7" reads as 7,
  // while "+-7" is refused rather than read as -7.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The parse must use up the whole text, so "12a" fails, as does a number beyond 64 bits.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Unreadable usage and error counts become 0; the restart counter goes through ParseInt directly,
// and there bad text fails the snapshot.
int64_t ParseCount(const std::string& s) { return ParseInt(s).value_or(0); }

}  // namespace

Collector::Collector(std::shared_ptr<platform::redis::Client> rdb, CounterLayout layout)
    : rdb_(std::move(rdb)), layout_(std::move(layout)) {}

void Collector::IncUsage(const Context& ctx, std::string_view name) const {
  if (!rdb_) return;
  (void)rdb_->HIncrBy(ctx, layout_.UsageKey(), name, 1);
}

void Collector::IncModbusError() const {
  if (!rdb_) return;
  auto ctx = Context::WithTimeout(Context::Background(), kOwnTimeout);
  (void)rdb_->HIncrBy(ctx, layout_.HealthKey(), "modbus_errors", 1);
}

void Collector::IncRestart() const {
  if (!rdb_) return;
  auto ctx = Context::WithTimeout(Context::Background(), kOwnTimeout);
  (void)rdb_->Incr(ctx, layout_.RestartsKey());
}

Expected<telemetry::Snapshot> Collector::Snapshot(const Context& ctx) const {
  telemetry::Snapshot s;
  // Seeding zeros gives a name that was never counted its place in the report.
  for (const auto& name : layout_.usage_names) s.usage[name] = 0;
  if (!rdb_) return s;

  auto usage = rdb_->HGetAll(ctx, layout_.UsageKey());
  // kNil is not treated as a failure: the zeros set above stand.
  if (!usage && !usage.error().Is(platform::ErrorKind::kNil))
    return platform::Wrap("telemetry: read usage", usage.error());
  if (usage) {
    for (const auto& name : layout_.usage_names) {
      if (auto it = usage->find(name); it != usage->end()) s.usage[name] = ParseCount(it->second);
    }
  }

  auto health = rdb_->HGetAll(ctx, layout_.HealthKey());
  if (!health && !health.error().Is(platform::ErrorKind::kNil))
    return platform::Wrap("telemetry: read health", health.error());
  if (health) {
    if (auto it = health->find("modbus_errors"); it != health->end())
      s.modbus_errors = ParseCount(it->second);
  }

  auto restarts = rdb_->Get(ctx, layout_.RestartsKey());
  if (restarts) {
    auto v = ParseInt(*restarts);
    if (!v)
      return platform::Fail("telemetry: read restarts: invalid integer \"" + *restarts + "\"");
    s.restarts = *v;
  } else if (!restarts.error().Is(platform::ErrorKind::kNil)) {
    return platform::Wrap("telemetry: read restarts", restarts.error());
  }
  return s;
}

}  // namespace foundation::telemetry
