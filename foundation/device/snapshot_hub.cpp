/*
 * Turns Redis messages into snapshot broadcasts. Run listens on the calling thread and each
 * message sets a stale flag; the builder thread clears the flag, builds and broadcasts. Nothing is
 * built before the first notification.
 */
#include "foundation/device/snapshot_hub.hpp"

#include <system_error>
#include <thread>

#include "platform/log.hpp"

namespace foundation::device {

namespace log = platform::log;
using platform::Context;

void SnapshotHub::Notify() {
  std::lock_guard lock(mu_);
  ++notified_;
  stale_ = true;
  cv_.notify_one();
}

uint64_t SnapshotHub::Builds() const {
  std::lock_guard lock(mu_);
  return builds_;
}

uint64_t SnapshotHub::Notified() const {
  std::lock_guard lock(mu_);
  return notified_;
}

void SnapshotHub::builder(const Context& ctx) {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stale_ || ctx.Done(); });
    if (ctx.Done()) return;
    // Cleared before the build, not after: three notifications during a build set the flag again
    // and lead to one more build, which sees all three changes.
    stale_ = false;  // changes from now on cause one more build
    ++builds_;
    // Building and sending happen without the lock, otherwise Notify would wait for them.
    lock.unlock();
    hub_.BroadcastFrom([&] { return build_(ctx); });
    lock.lock();
  }
}

platform::Expected<void> SnapshotHub::Run(const Context& ctx, platform::redis::Client& rdb,
                                          const platform::redis::ListenOptions& listen,
                                          const std::string& started, const std::string& stopped) {
  if (!started.empty()) log::Info(started);
  // A context of its own lets Run stop the builder once Listen returns.
  const Context build_ctx = Context::WithCancel(ctx);
  auto wake = build_ctx.OnDone([this] {
    // Taking the lock keeps this wake-up from falling between the builder's check of its condition
    // and its sleep, where it would be lost.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::thread t;
  try {
    t = std::thread([this, build_ctx] { builder(build_ctx); });
  } catch (const std::system_error& e) {
    return platform::Fail(std::string("start snapshot builder: ") + e.code().message());
  }
  platform::redis::Listen(ctx, rdb, listen, [this](const platform::redis::Message&) { Notify(); });
  build_ctx.Cancel();
  // Joined before CloseAll, so the builder cannot broadcast to a hub that is being closed.
  t.join();
  if (!stopped.empty()) log::Info(stopped);
  hub_.CloseAll();
  return std::unexpected(
      ctx.Err().value_or(platform::Error("context canceled", platform::ErrorKind::kCanceled)));
}

}  // namespace foundation::device
