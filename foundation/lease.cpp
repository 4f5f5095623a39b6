#include "foundation/lease.hpp"

#include "foundation/access.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"

namespace foundation {

namespace log = platform::log;
using platform::Context;
using platform::Expected;
using platform::redis::Reply;

namespace {

// Extends the key's life only while it still holds the caller's value.
constexpr std::string_view kRenew =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then "
    "return redis.call('PEXPIRE', KEYS[1], ARGV[2]) else return 0 end";
// Deletes the key only while it still holds the caller's value.
constexpr std::string_view kRelease =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then "
    "return redis.call('DEL', KEYS[1]) else return 0 end";

std::string valueOf(const LeaseOptions& o) {
  platform::json::Json v = {{"id", o.instance_id}, {"address", o.address}};
  return v.dump();
}

}  // namespace

std::string NewInstanceID() {
  // Sixteen hex digits of a fresh random token; without the random source,
  // the clock tells instances apart well enough.
  if (auto t = access::NewToken()) return t->substr(0, 16);
  return std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

InstanceLease::InstanceLease(platform::redis::Client& rdb, LeaseOptions opts)
    : rdb_(rdb), opts_(std::move(opts)), value_(valueOf(opts_)) {}

std::chrono::milliseconds InstanceLease::Margin() const { return opts_.ttl / 4; }

std::string InstanceLease::Holder() const {
  std::lock_guard lock(mu_);
  // An instance whose hold ran out (its renewal unanswered) no longer
  // knows who holds the key; it never names itself.
  if (holder_ == opts_.address && !Active()) return {};
  return holder_;
}

Expected<bool> InstanceLease::take(const Context& ctx) {
  auto r = rdb_.Do(ctx, {"SET", opts_.key, value_, "NX", "PX", std::to_string(opts_.ttl.count())});
  if (!r) return std::unexpected(r.error());
  return r->type == Reply::Type::kStatus && r->str == "OK";
}

Expected<bool> InstanceLease::renew(const Context& ctx) {
  auto r = rdb_.Do(ctx, {"EVAL", std::string(kRenew), "1", opts_.key, value_,
                         std::to_string(opts_.ttl.count())});
  if (!r) return std::unexpected(r.error());
  return r->type == Reply::Type::kInteger && r->integer == 1;
}

void InstanceLease::holdUntil(Clock::time_point sent) {
  held_ = true;
  until_ = (sent + opts_.ttl - Margin()).time_since_epoch().count();
  std::lock_guard lock(mu_);
  holder_ = opts_.address;
}

void InstanceLease::lose() {
  held_ = false;
  until_ = 0;
  std::lock_guard lock(mu_);
  holder_.clear();
}

void InstanceLease::noteHolder(const Context& ctx) {
  auto v = rdb_.Get(ctx, opts_.key);
  std::string address;
  if (v) {
    if (auto j = platform::json::Parse(*v);
        j && j->is_object() && j->contains("address") && (*j)["address"].is_string())
      address = (*j)["address"].get<std::string>();
  }
  std::lock_guard lock(mu_);
  holder_ = std::move(address);
}

void InstanceLease::Step(const Context& ctx) {
  // The time counts from before the request: the key's life in Redis
  // starts no earlier than that.
  const auto sent = Clock::now();
  if (held_) {
    auto r = renew(ctx);
    if (r && *r) return holdUntil(sent);
    if (r) {
      log::Warn("instance lease lost", {{"key", opts_.key}});
      lose();
    } else {
      // Still held as far as this instance knows; Active() runs out on
      // its own if no renewal gets through in time.
      log::Warn("instance lease renewal failed", {{"key", opts_.key}, {"error", r.error()}});
      return;
    }
  }
  auto t = take(ctx);
  if (t && *t) return holdUntil(sent);
  if (!t) log::Debug("instance lease: take failed", {{"key", opts_.key}, {"error", t.error()}});
  noteHolder(ctx);
}

void InstanceLease::Run(const Context& ctx) {
  bool reported = false;
  auto report = [&](bool active) {
    if (active == reported) return;
    reported = active;
    log::Info(active ? "instance active" : "instance standing by",
              {{"key", opts_.key}, {"instance", opts_.instance_id}});
    if (on_change_) on_change_(active);
  };
  while (!ctx.Done()) {
    Step(ctx);
    report(Active());
    // Wake again at the next round, or when the hold runs out, so that the
    // change to standing by is reported when it happens.
    auto wait = std::chrono::duration_cast<Clock::duration>(Period());
    if (Active()) {
      const auto left = Clock::time_point(Clock::duration(until_.load())) - Clock::now();
      if (left < wait) wait = left;
    }
    if (!ctx.WaitFor(std::max(wait, Clock::duration::zero()))) break;
    report(Active());
  }
  if (held_) {
    // Handing over at once instead of letting the key run out; the fence
    // closes first, so nothing of this instance reaches a device once
    // another one can hold the key.
    lose();
    const Context bg = Context::WithTimeout(Context::Background(), Period());
    (void)rdb_.Do(bg, {"EVAL", std::string(kRelease), "1", opts_.key, value_});
  }
  report(false);
}

}  // namespace foundation
