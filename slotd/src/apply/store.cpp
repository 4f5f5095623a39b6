/*
 * Keeps unit states, usage counts and applied sequences in Redis. A Batch only fills memory until
 * Flush turns it into one pipeline, so whatever is never flushed is never stored. Write errors are
 * dropped here, and a failed read of the sequence looks the same as a missing one.
 */
#include "slotd/src/apply/store.hpp"

#include <charconv>
#include <ctime>

#include <fmt/format.h>

#include "platform/redis.hpp"
#include "slotd/src/ptl/constants.hpp"
#include "slotd/src/ptl/keys.hpp"

namespace slotd::apply {

using platform::Context;

std::pair<std::string, std::string> Store::Batch::ActualRecord(std::string_view ip, int64_t unit,
                                                               const ptl::DesiredState& d) {
  // InactiveState fills the fields a request does not carry. A request that switches the unit off
  // still records its colour, number and sub.
  ptl::ActualState s = ptl::InactiveState(ip, unit);
  s.state = std::string(d.active ? ptl::kStateActivated : ptl::kStateDeactivated);
  s.color = d.color;
  s.number = d.number;
  s.sub = d.sub;
  return {keys::Actual(ip, unit), ptl::ToJsonText(s)};
}

void Store::Batch::Actual(std::string_view ip, int64_t unit, const ptl::DesiredState& d) {
  Put(ActualRecord(ip, unit, d));
}

void Store::Batch::Put(std::pair<std::string, std::string> record) {
  states_.push_back(std::move(record.first));
  states_.push_back(std::move(record.second));
}

void Store::Batch::AppliedSeq(std::string_view ip, int64_t seq) {
  // There is a single slot: a later call replaces the earlier one, even for another controller.
  seq_.emplace(keys::AppliedSeq(ip), std::to_string(seq));
}

void Store::Batch::Stats(std::string_view ip, int64_t unit, const ptl::DesiredState& d) {
  // The clock is read at the first count and kept until Flush: an application counted at 10:00:01
  // in a batch begun at 09:59:58 goes under hour 09.
  if (!day_hour_) {
    std::time_t t = std::time(nullptr);
    std::tm now{};
    localtime_r(&t, &now);
    day_hour_.emplace(
        fmt::format("{:04d}-{:02d}-{:02d}", now.tm_year + 1900, now.tm_mon + 1, now.tm_mday),
        fmt::format("{:02d}", now.tm_hour));
  }
  // counts_ keeps only a view of the hash name, so the name must outlive the batch. Three
  // activations of one unit gather into one increment of 3.
  auto count = [&](std::string_view hash, std::string field) { ++counts_[hash][std::move(field)]; };
  const std::string field = fmt::format("{}:{}", ip, unit);
  if (d.active) {
    count(keys::kStatsActivations, field);
    if (!d.color.empty()) count(keys::kStatsColors, d.color);
  } else {
    count(keys::kStatsDeactivations, field);
  }
  count(keys::kStatsControllers, std::string(ip));
  count(keys::kStatsDaily, day_hour_->first);
  count(keys::kStatsHourly, day_hour_->second);
}

void Store::Batch::Flush(const Context& ctx) {
  if (!Empty()) {
    auto p = rdb_.NewPipeline();
    if (!states_.empty()) {
      std::vector<std::string> mset;
      mset.reserve(1 + states_.size());
      mset.emplace_back("MSET");
      for (auto& s : states_) mset.push_back(std::move(s));
      p.Add(std::move(mset));
    }
    for (const auto& [hash, fields] : counts_)
      for (const auto& [field, n] : fields)
        p.Add({"HINCRBY", std::string(hash), field, std::to_string(n)});
    if (seq_) p.Add({"SET", seq_->first, seq_->second});
    (void)p.Exec(ctx);
  }
  // Cleared whatever Exec gave, so a failed flush is not sent again; the state strings were moved
  // out above in any case.
  states_.clear();
  counts_.clear();
  day_hour_.reset();
  seq_.reset();
}

std::optional<int64_t> Store::AppliedSeq(const Context& ctx, std::string_view ip) {
  auto stored = rdb_.Get(ctx, keys::AppliedSeq(ip));
  if (!stored) return std::nullopt;
  int64_t seq = 0;
  auto [p, ec] = std::from_chars(stored->data(), stored->data() + stored->size(), seq);
  // The whole text must be a number: "12x" parses as 12 but stops short of the end, so it gives 0,
  // as does an empty or overflowing text.
  if (ec != std::errc() || p != stored->data() + stored->size()) seq = 0;
  return seq;
}

void Store::SetAppliedSeq(const Context& ctx, std::string_view ip, int64_t seq) {
  (void)rdb_.Set(ctx, keys::AppliedSeq(ip), std::to_string(seq));
}

void Store::ResetController(const Context& ctx, std::string_view ip,
                            const std::vector<int64_t>& units) {
  auto p = rdb_.NewPipeline();
  for (int64_t unit : units) {
    p.Add({"SET", keys::Actual(ip, unit), ptl::ToJsonText(ptl::InactiveState(ip, unit))});
    p.Add({"DEL", keys::SoftPress(ip, unit)});
  }
  if (p.Size() > 0) (void)p.Exec(ctx);
}

}  // namespace slotd::apply
