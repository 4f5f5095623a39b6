/*
 * Merges notifications and ticks into reconcile jobs on the devices' workers. Both paths end in
 * NotifyDevice, which adds the item to the device's pending entry and posts a job only when it
 * created that entry. The job takes the items and erases the entry under the lock, then reconciles
 * without it. An entry must therefore exist only while a job is queued, and each path that loses
 * the job erases it.
 */
#include "foundation/device/reconciler.hpp"

#include "platform/log.hpp"
#include "platform/redis.hpp"

namespace foundation::device {

namespace log = platform::log;
using platform::Clock;
using platform::Context;
using platform::Error;

Reconciler::Reconciler(Fleet& fleet, ReconcilerOptions opts, DeviceOf device_of, Items items,
                       Reconcile reconcile, Unknown unknown)
    : fleet_(fleet),
      opts_(std::move(opts)),
      device_of_(std::move(device_of)),
      items_(std::move(items)),
      unknown_(std::move(unknown)),
      shared_(std::make_shared<Shared>()) {
  shared_->reconcile = std::move(reconcile);
}

// Neither interrupts nor waits for a reconcile that has already taken its items, so whatever the
// Reconcile callback refers to must outlive that job.
void Reconciler::Close() {
  std::lock_guard lock(shared_->mu);
  shared_->closed = true;
  shared_->pending.clear();
}

void Reconciler::Notify(const Context& ctx, const std::string& item) {
  std::string device = device_of_(item);
  if (device.empty() || !fleet_.Has(device)) {
    if (unknown_) unknown_(ctx, item);
    return;
  }
  NotifyDevice(device, item);
}

void Reconciler::NotifyDevice(const std::string& device, const std::string& item) {
  auto sh = shared_;
  std::lock_guard lock(sh->mu);
  if (sh->closed) return;
  // The set filters repeats and the vector keeps the order of first arrival: a, b, a gives a, b.
  auto [it, fresh] = sh->pending.try_emplace(device);
  if (it->second.seen.insert(item).second) it->second.items.push_back(item);
  if (!fresh) return;  // a job is already queued and will take the item

  DevicePtr d = fleet_.Get(device);
  if (!d) {
    // An entry left without a job would make later notifications join it and never post one.
    sh->pending.erase(it);
    return;
  }
  // The job sits in this device's own queue, so capturing a DevicePtr would make the device hold a
  // reference to itself.
  Device* dev = d.get();  // the fleet keeps it until its thread has ended
  auto posted = d->Jobs().Post(
      Context::Background(), Clock::now() + opts_.job_deadline,
      [sh, dev, device](const Context& ctx) {
        std::vector<std::string> items;
        {
          std::lock_guard l(sh->mu);
          auto p = sh->pending.find(device);
          if (sh->closed || p == sh->pending.end()) return;
          items = std::move(p->second.items);
          sh->pending.erase(p);  // from now on a notification queues one more job
        }
        // Runs without the lock, so a slow device does not block notifications for the others.
        sh->reconcile(ctx, *dev, items);
      },
      [sh, device](const Error&) {
        // Dropped (removed, or no turn in time): the next tick queues it again.
        std::lock_guard l(sh->mu);
        sh->pending.erase(device);
      });
  if (!posted) {
    // The lock has been held since the insertion, so the iterator is still valid. Removal is an
    // expected outcome and is not logged.
    sh->pending.erase(it);
    if (posted.error().Message() != kDeviceRemoved)
      log::Error("reconcile not queued", {{"device", device}, {"error", posted.error()}});
  }
}

void Reconciler::Tick() {
  for (const auto& [device, item] : items_()) NotifyDevice(device, item);
}

size_t Reconciler::Queued() const {
  std::lock_guard lock(shared_->mu);
  return shared_->pending.size();
}

platform::Expected<void> Reconciler::Run(const Context& ctx, platform::redis::Client& rdb) {
  std::unique_ptr<platform::redis::Subscription> sub;
  auto next_tick = Clock::now() + opts_.interval;
  while (!ctx.Done()) {
    auto now = Clock::now();
    if (now >= next_tick) {
      // With a 5 s interval, a tick due at 10 s but noticed at 17 s runs once, and the next is due
      // at 22 s.
      Tick();
      // Ticks that fell due meanwhile collapse into this one.
      next_tick = now + opts_.interval;
    }
    if (!sub) {
      auto s = rdb.Subscribe(ctx, {opts_.sync_channel});
      if (!s) {
        if (ctx.Done()) break;
        log::Error(opts_.subscribe_failed, {{"error", s.error()}});
        // The pause ends by the next tick at the latest, so ticks go on while subscribing fails.
        platform::SleepFor(ctx,
                           std::min<platform::Duration>(next_tick - now, std::chrono::seconds(1)));
        continue;
      }
      sub = std::move(*s);
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - Clock::now()) +
                std::chrono::milliseconds(1);
    // Tick or Subscribe may have run past the next tick, making the wait negative; at least 1 ms
    // is passed on.
    auto msg = sub->Receive(ctx, std::max(wait, std::chrono::milliseconds(1)));
    if (!msg) {
      // Running into the deadline just means a tick is due. Other errors pause briefly so that a
      // failing receive does not spin.
      if (!msg.error().Is(platform::ErrorKind::kDeadline) && !ctx.Done())
        platform::SleepFor(ctx, std::chrono::milliseconds(200));
      continue;
    }
    log::Debug("reconciler sync notification", {{opts_.item_attribute, msg->payload}});
    Notify(ctx, msg->payload);
  }
  if (sub) sub->Close();
  Close();
  return std::unexpected(
      ctx.Err().value_or(Error("context canceled", platform::ErrorKind::kCanceled)));
}

}  // namespace foundation::device
