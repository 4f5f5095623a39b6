/*
 * Runs a key write under the shared lock, after checking there that its board and lighthouse still
 * stand.
 */
#include "towerd/src/worker/env.hpp"

#include <mutex>

#include "towerd/src/config/registry.hpp"

namespace towerd::worker {

bool WriteKeys(const Env& env, const foundation::device::Device& board, const std::string& id,
               const std::function<void()>& write) {
  std::shared_lock hold(env.keys_mu);
  if (board.Removed() || !env.reg.HasRelay(board.Key())) return false;
  if (!id.empty()) {
    // A lighthouse moved to another board also stops the write.
    auto e = env.reg.Get(id);
    if (!e || e->relay_ip != board.Key()) return false;
  }
  write();
  return true;
}

}  // namespace towerd::worker
