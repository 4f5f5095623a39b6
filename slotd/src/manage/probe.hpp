#pragma once
// Reachability of a controller: one ICMP echo request with the system's
// ping, given the address as its own argument (never through a shell).

#include <string>

namespace slotd::manage {

// Ping runs "ping -c 1 -W 2 <ip>" and reports whether it exited with 0.
bool Ping(const std::string& ip);

}  // namespace slotd::manage
