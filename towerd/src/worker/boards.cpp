/*
 * Brings the fleet in line with the registry's addresses, removals first, and hands back the
 * removed ones so that ForgetGauges can drop their series later.
 */
#include "towerd/src/worker/boards.hpp"

#include <set>

#include "towerd/src/config/registry.hpp"
#include "towerd/src/metrics/metrics.hpp"

namespace towerd::worker {

std::vector<std::string> SyncBoards(foundation::device::Fleet& fleet, const config::Registry& reg) {
  auto ips = reg.RelayIPs();
  std::set<std::string> want(ips.begin(), ips.end());
  std::vector<std::string> removed;
  for (const auto& d : fleet.List()) {
    if (want.contains(d->Key())) continue;
    // An address is reported only if this call removed it.
    if (fleet.Remove(d->Key())) removed.push_back(d->Key());
  }
  // A worker that already exists is left as it is.
  for (const auto& ip : ips)
    if (!fleet.Has(ip)) fleet.Add(ip, {});
  return removed;
}

void ForgetGauges(const std::vector<std::string>& removed) {
  const auto& m = metrics::Get();
  for (const auto& ip : removed) {
    m.relay_online.Delete({ip});
    m.relay_ping_ms.Delete({ip});
  }
}

}  // namespace towerd::worker
