#pragma once
// Env: what the jobs on the boards' workers share with the loops and routes
// that queue them, and the rule every writer of a lighthouse's or board's
// Redis keys follows so that a removed one leaves nothing behind.

#include <functional>
#include <shared_mutex>
#include <string>

#include "foundation/device/fleet.hpp"

namespace platform::redis {
class Client;
}
namespace towerd::config {
class Registry;
}
namespace towerd::relay {
class Client;
}

namespace towerd::worker {

struct Env {
  platform::redis::Client& rdb;
  const config::Registry& reg;
  relay::Client& relay;
  // Writers of a board's or a lighthouse's keys hold keys_mu shared and
  // check that it is still configured; a configuration change takes it
  // exclusively after the registry reload and before it deletes the keys
  // of what it removed, so no write of a removed one lands after that.
  std::shared_mutex& keys_mu;
};

// WriteKeys runs write while holding keys_mu shared, when the board is still
// registered and (for a non-empty id) the lighthouse is still configured on
// it; returns whether it ran. write is a short Redis exchange, never board
// I/O.
bool WriteKeys(const Env& env, const foundation::device::Device& board, const std::string& id,
               const std::function<void()>& write);

}  // namespace towerd::worker
