/*
 * Stores a batch of desired states in Redis and waits until the matching applied states catch up,
 * with each result at its input's index. The generation that INCR returns ties the two halves
 * together: the state is built for it, and the applied state must reach it. Announcements only
 * trigger reads; the stored applied state decides whether an item is done. A state that fails
 * alone keeps its own error, while a failed pipeline marks every state it carried.
 */
#include "foundation/device/group_state.hpp"

#include <algorithm>
#include <map>

#include "platform/redis.hpp"

namespace foundation::device {

using platform::Clock;
using platform::Context;
using platform::Error;
using platform::ErrorKind;
using platform::Expected;
using platform::redis::Reply;

namespace {

// How long one receive waits before the deadline and the context are looked
// at again, and the pause after a broken subscription.
constexpr auto kReceiveSlice = std::chrono::milliseconds(500);
constexpr auto kRetryPause = std::chrono::milliseconds(50);

Error replyError(const Reply& r) {
  return r.type == Reply::Type::kError ? Error(r.str) : Error("unexpected reply");
}

}  // namespace

std::vector<Expected<int64_t>> StoreGroup(const Context& ctx, platform::redis::Client& rdb,
                                          const std::vector<NewState>& states) {
  std::vector<Expected<int64_t>> out(states.size(), platform::Fail("not stored"));
  if (states.empty()) return out;
  // The counters go first because make needs the generation to build the state, so the two
  // pipelines cannot be merged.
  auto incr = rdb.NewPipeline();
  for (const auto& s : states) incr.Add({"INCR", s.keys.gen});
  auto gens = incr.Exec(ctx);
  if (!gens || gens->size() != states.size()) {
    Error e = gens ? Error("unexpected reply") : gens.error();
    for (auto& o : out) o = platform::Wrap("incr generation", e);
    return out;
  }
  auto store = rdb.NewPipeline();
  // Maps reply positions back to input positions. If the INCR of state 1 fails among states 0 to
  // 2, stored is {0, 2} and the second pipeline returns 4 replies; state 2 has k = 1, so its EVAL
  // reply is number 2.
  std::vector<size_t> stored;  // indexes of the states in the second pipeline
  for (size_t i = 0; i < states.size(); ++i) {
    const Reply& g = (*gens)[i];
    if (g.type != Reply::Type::kInteger) {
      out[i] = platform::Wrap("incr generation", replyError(g));
      continue;
    }
    const auto& s = states[i];
    store.Add({"EVAL", std::string(desired::StoreIfNewerScript()), "1", s.keys.desired,
               s.make(g.integer), std::to_string(g.integer)});
    // Queued behind the EVAL, so a listener woken by this message reads Redis after the store was
    // tried. It is sent whether or not the script found the state newer.
    store.Add({"PUBLISH", s.keys.sync_channel, s.keys.id});
    stored.push_back(i);
  }
  if (stored.empty()) return out;
  auto r = store.Exec(ctx);
  for (size_t k = 0; k < stored.size(); ++k) {
    const size_t i = stored[k];
    if (!r || r->size() != 2 * stored.size()) {
      out[i] = platform::Wrap("set desired", r ? Error("unexpected reply") : r.error());
      continue;
    }
    // Replies come in pairs, EVAL at 2k and PUBLISH at 2k + 1; the PUBLISH reply is not looked at.
    // Only the type of the EVAL reply matters here, so a state that lost to a newer one still
    // reports its own generation.
    const Reply& set = (*r)[2 * k];
    if (set.type != Reply::Type::kInteger) {
      out[i] = platform::Wrap("set desired", replyError(set));
      continue;
    }
    out[i] = (*gens)[i].integer;
  }
  return out;
}

namespace {

// A later generation counts too, since a newer request may have replaced this one: waiting for 5,
// an applied 7 is enough and a 4 is not. A missing state, or one without a readable generation, is
// not reached.
bool reached(const std::optional<std::string>& applied, int64_t generation) {
  if (!applied) return false;
  auto g = desired::GenerationOf(*applied);
  return g && *g >= generation;
}

// Waiter: the items still to be reached, read back in batches.
class Waiter {
 public:
  // Keeps references to both vectors, so they must outlive the waiter, and out must already have
  // one slot per item. Items may share a channel, hence a list of indexes for each.
  Waiter(const std::vector<Awaited>& items, std::vector<Expected<std::string>>& out)
      : items_(items), out_(out), done_(items.size(), false) {
    for (size_t i = 0; i < items.size(); ++i) by_channel_[items[i].applied_channel].push_back(i);
  }

  size_t Left() const { return left_; }
  std::vector<std::string> Channels() const {
    std::vector<std::string> c;
    for (const auto& [ch, _] : by_channel_) c.push_back(ch);
    return c;
  }

  // Check reads the applied states of the given items (all open ones when
  // empty) in one round trip and settles those that are reached.
  void Check(const Context& ctx, platform::redis::Client& rdb, std::vector<size_t> which = {}) {
    // An empty list means all open items, so a message on a channel OnChannel does not know causes
    // a full read instead of none.
    if (which.empty())
      for (size_t i = 0; i < items_.size(); ++i)
        if (!done_[i]) which.push_back(i);
    // A channel's list still names items settled earlier; dropping them avoids rereading them and
    // keeps left_ from being decremented twice.
    std::erase_if(which, [&](size_t i) { return done_[i]; });
    if (which.empty()) return;
    std::vector<std::string> keys;
    for (size_t i : which) keys.push_back(items_[i].applied_key);
    auto got = rdb.MGet(ctx, keys);
    // Replies are matched to items by position, so a failed read or one of the wrong length
    // settles nothing and leaves the items open.
    if (!got || got->size() != which.size()) return;
    for (size_t k = 0; k < which.size(); ++k) {
      const size_t i = which[k];
      if (reached((*got)[k], items_[i].generation)) {
        out_[i] = std::move(*(*got)[k]);
        done_[i] = true;
        --left_;
      }
    }
  }

  std::vector<size_t> OnChannel(const std::string& channel) const {
    auto it = by_channel_.find(channel);
    return it == by_channel_.end() ? std::vector<size_t>{} : it->second;
  }

  // Finish gives every open item the error.
  void Finish(const Error& e) {
    for (size_t i = 0; i < items_.size(); ++i)
      if (!done_[i]) out_[i] = std::unexpected(e);
  }

 private:
  const std::vector<Awaited>& items_;
  std::vector<Expected<std::string>>& out_;
  std::vector<bool> done_;
  size_t left_ = items_.size();
  std::map<std::string, std::vector<size_t>> by_channel_;
};

}  // namespace

std::vector<Expected<std::string>> WaitApplied(const Context& ctx, platform::redis::Client& rdb,
                                               const std::vector<Awaited>& items,
                                               Clock::time_point deadline) {
  std::vector<Expected<std::string>> out(items.size(),
                                         platform::Fail(std::string(desired::kApplyTimeout)));
  if (items.empty()) return out;
  Waiter w(items, out);
  const Error timeout(std::string(desired::kApplyTimeout), ErrorKind::kDeadline);

  // Subscribed before the first read: an applied state stored after that
  // read is announced to this subscription.
  auto sub = rdb.Subscribe(ctx, w.Channels());
  if (!sub) {
    if (auto e = ctx.Err()) {
      w.Finish(*e);
      return out;
    }
    // Without a subscription, fall back to reading now and then.
  }
  // Closes the subscription on every return path. It is declared after sub, so it is destroyed
  // first, while the subscription still exists.
  struct Closer {
    platform::redis::Subscription* s;
    ~Closer() {
      if (s) s->Close();
    }
  } closer{sub ? sub->get() : nullptr};

  w.Check(ctx, rdb);
  while (w.Left() > 0) {
    // The context is looked at before the deadline, so its error wins when both have ended.
    if (auto e = ctx.Err()) {
      w.Finish(*e);
      return out;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      w.Finish(timeout);
      return out;
    }
    // The cast rounds down, so the extra millisecond keeps a remainder below 1 ms from becoming a
    // zero wait. With 1200.4 ms left this gives 1201 and a slice of 500; with 40.7 ms left, a
    // slice of 41.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                      std::chrono::milliseconds(1);
    const auto slice = std::min<std::chrono::milliseconds>(left, kReceiveSlice);
    if (!sub) {
      // An interrupted sleep goes back to the context check. A full one is followed by a read even
      // if the deadline has just passed, so a state applied in the last slice is still found.
      if (!platform::SleepFor(ctx, slice)) continue;
      w.Check(ctx, rdb);
      continue;
    }
    auto msg = (*sub)->Receive(ctx, slice);
    if (!msg) {
      // A slice that ends without a message is normal; the loop only looks at the context and the
      // deadline again.
      if (ctx.Done() || msg.error().Is(ErrorKind::kDeadline)) continue;
      // A broken subscription resubscribes on the next receive; an
      // announcement sent meanwhile is lost, so read everything again.
      platform::SleepFor(ctx, kRetryPause);
      w.Check(ctx, rdb);
      continue;
    }
    w.Check(ctx, rdb, w.OnChannel(msg->channel));
  }
  return out;
}

// The deadline limits only the wait; storing is bounded by ctx alone. When no state could be
// stored, the wait list is empty and WaitApplied returns at once.
std::vector<Expected<std::string>> ApplyGroup(const Context& ctx, platform::redis::Client& rdb,
                                              const std::vector<NewState>& states,
                                              Clock::time_point deadline) {
  std::vector<Expected<std::string>> out(states.size(), platform::Fail("not stored"));
  auto gens = StoreGroup(ctx, rdb, states);
  std::vector<Awaited> wait;
  // Position in the wait list to position in states: if state 0 of three failed to store, index is
  // {1, 2} and got[0] belongs to state 1.
  std::vector<size_t> index;
  for (size_t i = 0; i < states.size(); ++i) {
    if (!gens[i]) {
      out[i] = std::unexpected(gens[i].error());
      continue;
    }
    wait.push_back(Awaited{states[i].keys.applied, states[i].keys.applied_channel, *gens[i]});
    index.push_back(i);
  }
  auto got = WaitApplied(ctx, rdb, wait, deadline);
  for (size_t k = 0; k < index.size(); ++k) out[index[k]] = std::move(got[k]);
  return out;
}

}  // namespace foundation::device
