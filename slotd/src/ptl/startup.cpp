/*
 * Sends the clearing write to each controller in turn through WithConn, which brings its reconnect
 * and single repeat; a controller that does not answer delays those after it but does not keep
 * them from being cleared.
 */
#include "slotd/src/ptl/startup.hpp"

#include "platform/log.hpp"
#include "slotd/src/ptl/constants.hpp"
#include "slotd/src/ptl/pool.hpp"
#include "slotd/src/ptl/registers.hpp"

namespace slotd::ptl {

void ClearOnStartup(Pool& pool, const std::vector<std::string>& controller_ips) {
  const RegisterWrite clear = ClearWrite();
  for (const auto& ip : controller_ips) {
    auto r = pool.WithConn(
        ip, [&](Conn& c) { return c.WriteRegisters(kBroadcastUnit, clear.address, clear.values); });
    if (!r)
      platform::log::Warn("clean PTL on startup failed", {{"ip", ip}, {"error", r.error()}});
    else
      platform::log::Info("PTL cleared on startup", {{"ip", ip}});
  }
}

}  // namespace slotd::ptl
