#pragma once
// The boards' workers follow the registry: SyncBoards registers a worker for
// every board address the registry names (in its order) and removes the
// workers of addresses it no longer names. Removal never waits for a board's
// job.

#include <string>
#include <vector>

#include "foundation/device/fleet.hpp"

namespace towerd::config {
class Registry;
}

namespace towerd::worker {

// SyncBoards returns the addresses it removed.
std::vector<std::string> SyncBoards(foundation::device::Fleet& fleet, const config::Registry& reg);

// ForgetGauges deletes the gauge series of removed boards; call it once no
// writer of theirs can still run (under the keys lock, see Env).
void ForgetGauges(const std::vector<std::string>& removed);

}  // namespace towerd::worker
