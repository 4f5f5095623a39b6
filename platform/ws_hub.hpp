#pragma once
// WsHub: the set of WebSocket sessions that follow one stream of messages
// (a state snapshot after every change, relayed events). It owns the set and
// the order in which frames are queued to its sessions:
//
// - Join sends a session its first frame and adds it in one step of that
//   order: every broadcast after the join reaches the new session after its
//   first frame, and none from before does, so a client neither misses nor
//   reorders a change.
// - Broadcasts are serialised: two broadcasts reach every session in the
//   same order. The frames are queued with WsSession::Send outside the set
//   lock; Send never blocks, so a slow client costs a broadcast nothing.
// - A session whose Send fails (closed, or dropped by its bounded queue for
//   not reading) is closed and leaves the set; so does one whose on_close
//   calls Leave.
//
// Thread-safe. Lock order: order_mu_, then set_mu_. Producers (first frames,
// BroadcastFrom) run under order_mu_ only and must not call back into the
// hub.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/http.hpp"

namespace platform::http {

class WsHub {
 public:
  // Producer builds one text frame.
  using Producer = std::function<std::string()>;

  WsHub() = default;
  WsHub(const WsHub&) = delete;
  WsHub& operator=(const WsHub&) = delete;

  // Join adds s and queues first_frame() as its first message (none when
  // first_frame is empty). False, and the session closed, when the session
  // cannot take the frame or the hub was closed by CloseAll.
  bool Join(const std::shared_ptr<WsSession>& s, const Producer& first_frame = {});
  // Leave removes s; removing a session that is not in the set is harmless.
  void Leave(const WsSession& s);

  // Broadcast queues text to every session.
  void Broadcast(const std::string& text);
  // BroadcastFrom builds the frame with make, in broadcast order, and queues
  // it to every session; with no session it does nothing, make included.
  // Building in order means a state snapshot taken later is never sent
  // before one taken earlier.
  void BroadcastFrom(const Producer& make);

  // Count is the number of sessions in the set (lock-free).
  size_t Count() const { return count_.load(std::memory_order_relaxed); }

  // CloseAll closes every session and empties the set; sessions that join
  // afterwards are closed at once (the program is stopping).
  void CloseAll();

 private:
  // Send queues text to every session; order_mu_ must be held.
  void SendLocked(const std::string& text);

  std::mutex order_mu_;
  mutable std::mutex set_mu_;
  std::map<uint64_t, std::shared_ptr<WsSession>> sessions_;  // by Id
  bool closed_ = false;
  std::atomic<size_t> count_{0};
};

}  // namespace platform::http
