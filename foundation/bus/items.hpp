#pragma once
// Items: one command that carries many independent pieces of work for one
// device (the writes of every unit of a snapshot, the reads of a batch of
// units). The worker runs the items in order, each admitted on its own and
// each exchange counted as one request, and serves the priority lane
// between two items, so a long command never holds a write back by more
// than one item. Handing a whole batch to the worker at once spares a
// thread hand-off per item; the caller is woken once, when the last item
// is done.
//
// ItemOutcomes is shared by the worker, which fills it in item order, and
// the caller, which waits on it; its lock guards the outcomes and the
// count of those done.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/context.hpp"
#include "platform/error.hpp"

namespace foundation::bus {

// Exchanges times and counts the exchanges of one item, as the steps of a
// command are: one request each, with its duration.
class Exchanges {
 public:
  using Record = void (*)(void* self, bool ok, double seconds);
  Exchanges(const platform::Context& ctx, Record record, void* self)
      : ctx_(ctx), record_(record), self_(self) {}
  const platform::Context& Ctx() const { return ctx_; }
  template <class F>
  platform::Expected<void> Run(F&& exchange) {
    const auto start = std::chrono::steady_clock::now();
    platform::Expected<void> r = exchange();
    record_(self_, r.has_value(),
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return r;
  }

 private:
  const platform::Context& ctx_;
  Record record_;
  void* self_;
};

// ItemAdmit decides, when the worker reaches item i, whether it may still
// reach the device; an error is the item's outcome and nothing is sent.
using ItemAdmit = std::function<platform::Expected<void>(size_t i)>;
// ItemRun does item i through `ex`, stopping at its first failed exchange.
using ItemRun = std::function<platform::Expected<void>(size_t i, Exchanges& ex)>;

class ItemOutcomes {
 public:
  explicit ItemOutcomes(size_t count) : outcomes_(count) {}
  size_t Count() const { return outcomes_.size(); }

  // Set gives item i its outcome; the worker calls it in item order.
  void Set(size_t i, platform::Expected<void> r);
  // FailRest gives every item still without an outcome this error (the
  // command was refused, dropped, or its worker stopped).
  void FailRest(const platform::Error& err);

  // Collect waits for the outcomes in item order and hands each to `take`
  // (outside the lock). Without progress for `limit` (from the call, then
  // from the last outcome that came), the item waited for fails with
  // `timeout` and the wait goes on with the next one, each with a limit of
  // its own: as a caller awaiting the items one by one would see it. With
  // `deadline` set, that time bounds the whole wait instead. The caller is
  // woken once the last item is done, or with `wake_every` set each time
  // that many more are done, so that it can act on the first outcomes
  // while the worker goes on with the rest.
  void Collect(std::chrono::milliseconds limit,
               std::optional<std::chrono::steady_clock::time_point> deadline,
               const platform::Error& timeout,
               const std::function<void(size_t i, const platform::Expected<void>& r)>& take,
               size_t wake_every = 0);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::optional<platform::Expected<void>>> outcomes_;
  size_t done_ = 0;  // items with an outcome, a prefix of the list
  std::chrono::steady_clock::time_point last_{};
  bool waiting_ = false;
  size_t want_ = 0;  // the waiting caller is woken once done_ reaches it
};

// ItemsCommand: what Scheduler::EnqueueItems runs.
struct ItemsCommand {
  std::string operation;
  bool priority = false;
  // At most this many items count in the scheduler's queue length at a
  // time, the one running included (0: all of them): a long command shows
  // as the few writes a caller queueing them one by one would keep ahead.
  size_t window = 0;
  ItemAdmit admit;  // optional
  ItemRun run;
  std::shared_ptr<ItemOutcomes> outcomes;
};

}  // namespace foundation::bus
