#pragma once
// ProbeTCP: whether host:port accepts a TCP connection within the time
// limit. The connection is closed at once; nothing is sent. Used by the
// monitors that judge a device reachable by its listening port.

#include <chrono>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace platform {

// ProbeTCP resolves host (a name, an IPv4 address or an IPv6 address without
// brackets) and tries each address until one accepts or the limit is spent.
// Errors read like "dial tcp 127.0.0.1:1: connect: connection refused".
Expected<void> ProbeTCP(const std::string& host, int port, std::chrono::milliseconds limit);

struct ProbeTarget {
  std::string host;
  int port = 0;
};

// ProbeTCPAll probes every target at once from the calling thread, all
// within the one limit, so a hundred silent devices take the limit once
// rather than a hundred times. Per target, in order, what ProbeTCP would
// answer. At most a few hundred sockets are open at a time.
std::vector<Expected<void>> ProbeTCPAll(const std::vector<ProbeTarget>& targets,
                                        std::chrono::milliseconds limit);

}  // namespace platform
