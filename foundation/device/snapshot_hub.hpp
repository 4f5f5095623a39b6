#pragma once
// SnapshotHub: the status WebSocket of a device service. Every change Redis
// announces marks the snapshot stale; one builder thread rebuilds it and
// sends it to every client. Notifications are merged: at most one build is
// in flight, and whatever arrives during a build causes exactly one more,
// so the clients follow the latest state however fast changes come, and no
// backlog of builds grows with the number of devices.
//
// The set of sessions, the order of frames and a client that stops reading
// are the platform WsHub's. mu_ guards the stale flag and the counters.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/redis.hpp"
#include "platform/ws_hub.hpp"

namespace foundation::device {

class SnapshotHub {
 public:
  // Build makes one snapshot frame.
  using Build = std::function<std::string(const platform::Context& ctx)>;

  SnapshotHub(platform::http::WsHub& hub, Build build) : hub_(hub), build_(std::move(build)) {}
  SnapshotHub(const SnapshotHub&) = delete;
  SnapshotHub& operator=(const SnapshotHub&) = delete;

  // Notify marks the snapshot stale. Never waits for a build.
  void Notify();

  // Run builds and sends on this thread's behalf (one builder thread) while
  // listening with `listen` and notifying on every message, until ctx ends;
  // then closes every client and returns ctx's error. "started" and
  // "stopped" are logged with the given texts when not empty.
  platform::Expected<void> Run(const platform::Context& ctx, platform::redis::Client& rdb,
                               const platform::redis::ListenOptions& listen,
                               const std::string& started = {}, const std::string& stopped = {});

  // Builds counts the snapshots built; Notified the notifications taken.
  uint64_t Builds() const;
  uint64_t Notified() const;

 private:
  void builder(const platform::Context& ctx);

  platform::http::WsHub& hub_;
  const Build build_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stale_ = false;
  uint64_t builds_ = 0;
  uint64_t notified_ = 0;
};

}  // namespace foundation::device
