/*
 * Keeps the sessions in a map by Id and queues each text to all of them in turn. order_mu_ is held
 * for a whole join or broadcast, set_mu_ only while the map is copied or edited, so that Send and
 * Close run without set_mu_.
 */
#include "platform/ws_hub.hpp"

#include <utility>
#include <vector>

namespace platform::http {

bool WsHub::Join(const std::shared_ptr<WsSession>& s, const Producer& first_frame) {
  std::lock_guard order(order_mu_);
  bool ok = !s->Closed();
  if (ok && first_frame) ok = s->Send(first_frame());
  if (ok) {
    // CloseAll sets closed_ under this same lock, so a joining session is either in the map it
    // empties or refused here.
    std::lock_guard lock(set_mu_);
    if (closed_) {
      ok = false;
    } else {
      sessions_[s->Id()] = s;
      count_.store(sessions_.size(), std::memory_order_relaxed);
    }
  }
  // set_mu_ is free again by now, so an on_close that calls Leave can take it.
  if (!ok) s->Close();
  return ok;
}

void WsHub::Leave(const WsSession& s) {
  std::lock_guard lock(set_mu_);
  sessions_.erase(s.Id());
  count_.store(sessions_.size(), std::memory_order_relaxed);
}

void WsHub::Broadcast(const std::string& text) {
  std::lock_guard order(order_mu_);
  SendLocked(text);
}

void WsHub::BroadcastFrom(const Producer& make) {
  std::lock_guard order(order_mu_);
  if (Count() == 0) return;
  SendLocked(make());
}

void WsHub::SendLocked(const std::string& text) {
  // The copied pointers keep each session alive if Leave removes it during the sends.
  std::vector<std::shared_ptr<WsSession>> targets;
  {
    std::lock_guard lock(set_mu_);
    targets.reserve(sessions_.size());
    for (const auto& [id, s] : sessions_) targets.push_back(s);
  }
  std::vector<uint64_t> gone;
  for (const auto& s : targets) {
    if (s->Send(text)) continue;
    s->Close();
    gone.push_back(s->Id());
  }
  if (gone.empty()) return;
  std::lock_guard lock(set_mu_);
  for (uint64_t id : gone) sessions_.erase(id);
  count_.store(sessions_.size(), std::memory_order_relaxed);
}

void WsHub::CloseAll() {
  std::map<uint64_t, std::shared_ptr<WsSession>> all;
  {
    std::lock_guard lock(set_mu_);
    closed_ = true;
    // Swapping the map out lets the sessions be closed after the lock is released.
    all.swap(sessions_);
    count_.store(0, std::memory_order_relaxed);
  }
  for (const auto& [id, s] : all) s->Close();
}

}  // namespace platform::http
