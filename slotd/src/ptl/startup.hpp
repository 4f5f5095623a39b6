#pragma once
// Start-up cleaning: switch every unit of every controller off with one
// broadcast each, straight through the pool before any scheduler runs.

#include <string>
#include <vector>

namespace slotd::ptl {

class Pool;

// ClearOnStartup logs "PTL cleared on startup" or "clean PTL on startup
// failed" per controller and goes on with the next.
void ClearOnStartup(Pool& pool, const std::vector<std::string>& controller_ips);

}  // namespace slotd::ptl
