#pragma once
// ProbeTCP: whether host:port accepts a TCP connection within the time
// limit. The connection is closed at once; nothing is sent. Used by the
// monitors that judge a device reachable by its listening port.

#include <chrono>
#include <string>

#include "platform/error.hpp"

namespace platform {

// ProbeTCP resolves host (a name, an IPv4 address or an IPv6 address without
// brackets) and tries each address until one accepts or the limit is spent.
// Errors read like "dial tcp 127.0.0.1:1: connect: connection refused".
Expected<void> ProbeTCP(const std::string& host, int port, std::chrono::milliseconds limit);

}  // namespace platform
